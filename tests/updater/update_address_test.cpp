/*
 * Checks which addresses the updater agrees to contact, with one loopback server as the update
 * service and a raw peer as the proxy. Both routes of the server redirect to plain http on another
 * host, so a redirect that was followed would show up at the proxy. The tests compare the error
 * text, the number of requests the proxy saw and the program file, which must keep its old
 * contents.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/app/updater/updater.hpp"
#include "lib/core/version.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/raw_http_peer.hpp"
#include "support/temp_env.hpp"

namespace quillet::testing {
namespace {

namespace fs = std::filesystem;

// Both requests of the updater, and every redirect of either, go over https
// or over http to this machine only. Plain http to another host would go
// through the proxy of the environment: the proxy sees whether a request was
// made at all.
class UpdateAddresses : public ::testing::Test {
protected:
    void SetUp() override {
        env.direct_connections();
        env.set("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
        // Keeps requests to the loopback server away from the proxy, whose count then holds only
        // requests to other hosts.
        env.set("no_proxy", "127.0.0.1");
        // The path that the endpoint template in updater() gives once target, arch and the app's
        // own version are filled in.
        server.http().Get("/api/update/linux/x86_64/" + std::string(kAppVersion),
                          [](const httplib::Request&, httplib::Response& res) {
                              res.set_redirect("http://updates.example/description", 302);
                          });
        server.http().Get("/package", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://updates.example/package", 302);
        });
        server.start();
        write_file(program, "#!/bin/sh\necho old\n");
    }

    Updater updater() const {
        Json settings{{"endpoints", {server.url("/api/update/{{target}}/{{arch}}/{{current_version}}")}},
                      {"pubkey", keys.public_key_base64()}};
        // value() throws if the settings are refused, so a broken setup fails the test instead of
        // passing as a refused address.
        return updater_for_app(settings, program).value();
    }

    Release release(std::string url) const {
        Release r;
        r.version = "99.0.0";
        r.url = std::move(url);
        // Signs the same script that the proxy answers with, using the key the updater is given. A
        // package fetched by mistake would carry a good signature, so the signature check could
        // not hide the mistake.
        r.signature = keys.sign("#!/bin/sh\necho new\n");
        return r;
    }

    TempEnv env;
    // Content-Length counts the script: 10 bytes for the first line with its newline and 9 for the
    // second.
    RawHttpPeer proxy{"HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n#!/bin/sh\necho new\n"};
    LoopbackServer server;
    SodiumMinisignKeys keys;
    // Uses env, which therefore has to be declared before it.
    fs::path program = env.root() / "bin" / "quillet";
};

TEST_F(UpdateAddresses, APackageOverPlainHttpToAnotherHostIsNeverFetched) {
    auto installed = updater().download_and_install(release("http://updates.example/quillet"), {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "不安全的更新地址：http://updates.example/quillet（只接受 https，或本机的 http）");
    EXPECT_EQ(proxy.requests().size(), 0u);
    EXPECT_EQ(read_file(program), "#!/bin/sh\necho old\n");

    // An https address is tried (through the proxy, which cannot speak TLS).
    env.set("https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
    EXPECT_FALSE(updater().download_and_install(release("https://updates.example/quillet"), {}));
    // One request in total: the http attempt above left none, and the https address got past the
    // address check as far as the proxy.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(proxy.requests()[0].head.starts_with("CONNECT updates.example:443 ")) << proxy.requests()[0].head;
}

TEST_F(UpdateAddresses, ARedirectToPlainHttpElsewhereIsNotFollowed) {
    auto checked = updater().check_for_update();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "不安全的更新地址：http://updates.example/description（只接受 https，或本机的 http）");

    // This address is on loopback and acceptable in itself. The refusal is about the redirect
    // target, which is the address the error names.
    auto installed = updater().download_and_install(release(server.url("/package")), {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "不安全的更新地址：http://updates.example/package（只接受 https，或本机的 http）");
    EXPECT_EQ(proxy.requests().size(), 0u);
    // One request for the description and one for the package, each ending at its redirect.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(read_file(program), "#!/bin/sh\necho old\n");
}

}  // namespace
}  // namespace quillet::testing
