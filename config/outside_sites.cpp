/*
 * Turns the build's definitions into one shared, read-only record.
 */
#include "config/outside_sites.hpp"

// Every value comes from the build, never from the run time.
#if !defined(QUILLET_YUANBAO_SITE) || !defined(QUILLET_YUANBAO_OWNER_DOMAIN) || !defined(QUILLET_QQ_DOMAIN) ||      \
    !defined(QUILLET_CHANNELS_SAMPLE_LINK) || !defined(QUILLET_CHANNELS_SITE) || !defined(QUILLET_UPDATE_ORIGIN) || \
    !defined(QUILLET_UPDATE_PUBKEY)
#error "the outside sites must be defined by the build"
#endif

namespace quillet {

const OutsideSites& outside_sites() {
    // Initialised once, on the first call, and every caller gets a reference to the same object.
    // Designated initialisers must follow the order in which the struct declares its members.
    static const OutsideSites sites{
        .yuanbao_site = QUILLET_YUANBAO_SITE,
        .yuanbao_owner_domain = QUILLET_YUANBAO_OWNER_DOMAIN,
        .qq_domain = QUILLET_QQ_DOMAIN,
        .channels_sample_link = QUILLET_CHANNELS_SAMPLE_LINK,
        .channels_site = QUILLET_CHANNELS_SITE,
        .update_origin = QUILLET_UPDATE_ORIGIN,
        .update_pubkey = QUILLET_UPDATE_PUBKEY,
    };
    return sites;
}

}  // namespace quillet
