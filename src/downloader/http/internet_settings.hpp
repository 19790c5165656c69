#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The two values of the current user's proxy setting that the HTTP client
// builder reads. A value that is missing, or not of its expected type, is
// absent.
struct InternetSettingsValues {
    std::optional<std::uint32_t> proxy_enable;
    std::optional<std::string> proxy_server;
};

// Reads the proxy setting anew on every call; nullopt when the settings
// cannot be opened at all. Tests inject their own source.
using InternetSettings = std::function<std::optional<InternetSettingsValues>()>;

// The desktop's proxy setting, read from GSettings "org.gnome.system.proxy"
// by running the gsettings tool (the downloader stays free of GLib). Mode
// "manual" counts as proxy_enable 1 and any other mode as absent; the "http"
// host and port give proxy_server "host:port", an empty host leaving it
// absent. No gsettings tool, no schema, or no answer within two seconds:
// nullopt.
std::optional<InternetSettingsValues> read_desktop_internet_settings();

// The values that `gsettings list-recursively org.gnome.system.proxy` prints
// mean, as above. Exposed for tests.
std::optional<InternetSettingsValues> parse_gsettings_proxy_listing(std::string_view listing);

}  // namespace quillet
