/*
 * Checks how the updater is set up from its configuration. One test fills the placeholders of
 * endpoint templates, the other passes whole configuration entries to updater_for_app and expects
 * either an updater or one exact error text.
 */
#include "lib/app/updater/updater.hpp"

#include <gtest/gtest.h>

#include "lib/core/json.hpp"
#include "support/minisign_keys.hpp"

namespace quillet::testing {
namespace {

// Only the version is passed in; the target and the arch come out as linux and x86_64.
TEST(Updater, EndpointPlaceholdersPlainAndPercentEncoded) {
    EXPECT_EQ(fill_endpoint("https://u.example/api/update/{{target}}/{{arch}}/{{current_version}}", "1.0.11"),
              "https://u.example/api/update/linux/x86_64/1.0.11");
    // The hex digits of the encoded braces may be in either case: %7B and %7b both count.
    EXPECT_EQ(
        fill_endpoint("https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D", "2.0.0"),
        "https://u.example/linux/x86_64/2.0.0");
    // Only whole placeholders are replaced, and names match exactly.
    EXPECT_EQ(fill_endpoint("https://u.example/{{TARGET}}/{target}/%7B%7Barch/{{arch}}{{", "1.0.0"),
              "https://u.example/{{TARGET}}/{target}/%7B%7Barch/x86_64{{");
}

TEST(Updater, BuiltFromTheConfigurationEntry) {
    SodiumMinisignKeys keys;
    const std::string key = keys.public_key_base64();
    const std::string path = "/api/update/{{target}}/{{arch}}/{{current_version}}";
    struct Row {
        Json settings;
        std::string error;  // empty: an updater is built
    } rows[] = {
        {{{"endpoints", {"https://updates.example" + path}}, {"pubkey", key}}, ""},
        {{{"endpoints", {"http://127.0.0.1:47813" + path}}, {"pubkey", key}}, ""},
        {{{"endpoints", {"http://[::1]" + path}}, {"pubkey", key}}, ""},
        {{{"endpoints", {"http://updates.example" + path}}, {"pubkey", key}}, "没有可用的更新地址"},
        {{{"endpoints", {"http://127.0.0.1.example.com" + path}}, {"pubkey", key}}, "没有可用的更新地址"},
        {{{"endpoints", {"ftp://updates.example" + path}}, {"pubkey", key}}, "没有可用的更新地址"},
        {{{"endpoints", {"https://" + path}}, {"pubkey", key}}, "没有可用的更新地址"},
        {{{"endpoints", Json::array()}, {"pubkey", key}}, "没有可用的更新地址"},
        {{{"pubkey", key}}, "没有可用的更新地址"},
        {Json(), "没有可用的更新地址"},
        {{{"endpoints", {"https://updates.example" + path}}}, "没有更新公钥"},
        {{{"endpoints", {"https://updates.example" + path}}, {"pubkey", "bm90IGEga2V5"}},
         "公钥不是 minisign 公钥文件的 base64 文本"},
    };
    for (const auto& row : rows) {
        // The test puts no program at this path: building an updater must not depend on the file
        // being there.
        auto updater = updater_for_app(row.settings, "/opt/quillet/quillet");
        if (row.error.empty()) {
            EXPECT_TRUE(updater.has_value()) << row.settings.dump() << ": " << updater.error();
        } else {
            ASSERT_FALSE(updater.has_value()) << row.settings.dump();
            EXPECT_EQ(updater.error(), row.error) << row.settings.dump();
        }
    }
}

}  // namespace
}  // namespace quillet::testing
