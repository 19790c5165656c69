#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/outside_sites.hpp"
#include "lib/core/app_folders.hpp"
#include "lib/core/json.hpp"
#include "lib/core/settings.hpp"
#include "lib/core/shared.hpp"
#include "lib/core/shell_handle.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "yuanbao/login_window.hpp"
#include "yuanbao/sign_in.hpp"

namespace quillet::testing {

// One parse request as the service saw it.
struct Probe {
    std::string cookie;
    std::string link;
};

// A Yuanbao parse service on loopback. It answers 200 to the probes that its
// rule accepts and 401 to all others, and keeps every probe.
class ParseService {
public:
    using Rule = std::function<bool(const Probe& probe, const std::vector<Probe>& earlier)>;

    ParseService() {
        m_server.http().Post(
            "/api/weixin/get_parse_result", [this](const httplib::Request& request, httplib::Response& response) {
                std::optional<Json> body = parse_json(request.body);
                Probe probe{request.get_header_value("cookie"),
                            body && body->is_object() ? body->value("url", std::string()) : std::string()};
                bool accepted = false;
                {
                    std::lock_guard lock(m_mutex);
                    accepted = m_rule && m_rule(probe, m_probes);
                    m_probes.push_back(probe);
                }
                response.status = accepted ? 200 : 401;
                response.set_content(R"({"code":0})", "application/json");
            });
        m_server.start();
    }

    // Accepts exactly this cookie text.
    void accept(std::string cookie) {
        accept_when([cookie = std::move(cookie)](const Probe& probe, const std::vector<Probe>&) {
            return probe.cookie == cookie;
        });
    }
    void accept_when(Rule rule) {
        std::lock_guard lock(m_mutex);
        m_rule = std::move(rule);
    }
    void refuse_all() { accept_when({}); }

    std::vector<Probe> probes() {
        std::lock_guard lock(m_mutex);
        return m_probes;
    }

    // The build's sites with the Yuanbao site here and fixed cookie domains.
    OutsideSites sites() const {
        OutsideSites sites = outside_sites();
        sites.yuanbao_site = m_server.url("");
        sites.yuanbao_owner_domain = "tencent.com";
        sites.qq_domain = "qq.com";
        sites.channels_sample_link = "https://weixin.qq.com/sph/AqbcfaB3iH";
        return sites;
    }

private:
    LoopbackServer m_server;
    std::mutex m_mutex;
    Rule m_rule;
    std::vector<Probe> m_probes;
};

// Looks every few milliseconds and gives a download a long wait, so that
// a test ends the sign-in by what it does, not by the clock.
inline constexpr SignInTiming kQuickTiming{
    .interval = std::chrono::milliseconds(5), .attempts = 4000, .wait = std::chrono::minutes(10)};

// The part of the state snapshot that the sign-in changes.
inline Json sign_in_snapshot(Shared& shared) {
    return shared.settings.with([](Settings& settings) {
        return Json{{"yuanbao",
                     {{"loggedIn", !setting_str(settings, "yuanbaoCookie").empty()},
                      {"until", setting_str(settings, "yuanbaoUntil")}}}};
    });
}

inline SignInContext sign_in_context(const ShellHandle& app, const ParseService& service,
                                     SignInTiming timing = kQuickTiming) {
    return SignInContext{.app = app.clone_shell_handle(),
                         .shared = app.shared_state(),
                         .sites = service.sites(),
                         .snapshot = sign_in_snapshot,
                         .timing = timing};
}

inline Cookie make_cookie(std::string name, std::string value, std::string domain,
                          std::optional<std::int64_t> expires = std::nullopt) {
    Cookie cookie;
    cookie.name = std::move(name);
    cookie.value = std::move(value);
    cookie.domain = std::move(domain);
    cookie.path = "/";
    cookie.expires_unix = expires;
    return cookie;
}

// Seconds since the epoch, `days` from now.
inline std::int64_t days_from_now(int days) {
    auto at = std::chrono::system_clock::now() + std::chrono::days(days);
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

inline const std::string kLabel(LOGIN_WINDOW_LABEL);

inline std::string app_log() { return read_file(logs_dir() / "app.log"); }

inline std::vector<std::string> event_names(FakeShell& shell) {
    std::vector<std::string> names;
    for (const auto& event : shell.events()) names.push_back(event.name);
    return names;
}

// A scripted shell with the default settings, fresh folders and a parse
// service for the sign-in.
class SignInTest : public ::testing::Test {
protected:
    void SetUp() override { std::tie(m_shell, m_app) = FakeShell::make(default_settings()); }
    Settings settings() { return m_shell->shared_state()->settings.copy(); }

    TempEnv m_env;
    ParseService m_service;
    std::shared_ptr<FakeShell> m_shell;
    ShellHandle m_app{nullptr};
};

}  // namespace quillet::testing
