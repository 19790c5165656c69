/*
 * Assembles the start-up record from fixed literals, the build's outside sites, the parsed program
 * version, the permission set and the service scripts. Two steps can fail, parsing the version and
 * building the permissions, and either one returns its error text instead of a partly filled
 * record.
 */
#include "config/app_config.hpp"

#include "config/outside_sites.hpp"
#include "config/permission_set.hpp"
#include "config/semver.hpp"
#include "config/service_scripts.hpp"

namespace quillet {
namespace {

constexpr std::string_view kProductName = "Quillet";
constexpr std::string_view kIdentifier = "com.pelkin.harbex";

// Sets only what differs from the declaration's defaults. The label has to match a window pattern
// of the permission set, which lists "main"; under an unlisted label the page would be refused
// every shell command.
WindowDeclaration main_window() {
    WindowDeclaration window;
    window.label = "main";
    window.page = "index.html";
    window.title = std::string(kProductName);
    window.width = 480;
    window.height = 700;
    window.min_width = 420;
    window.min_height = 600;
    window.background = Rgba{246, 247, 248, 255};
    return window;
}

}  // namespace

std::expected<AppConfiguration, std::string> app_context(PageFiles page_files) {
    AppConfiguration config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kAppVersion);
    config.identifier = std::string(kIdentifier);

    config.windows.push_back(main_window());

    config.page_folder = "../ui";
    config.bundle_icons = {"icons/icon.ico"};

    // The placeholders stay literal: the updater fills them at every check.
    const OutsideSites& sites = outside_sites();
    // The path can start with a slash because an origin carries none at its end.
    Json endpoints = Json::array({sites.update_origin + "/api/update/{{target}}/{{arch}}/{{current_version}}"});
    Json updater = Json::object();
    updater["endpoints"] = std::move(endpoints);
    updater["pubkey"] = sites.update_pubkey;
    config.services = Json::object();
    config.services["updater"] = std::move(updater);

    // PageFiles is a span, so the record only borrows the embedded files; the caller's array must
    // outlive it.
    config.page_files = page_files;
    config.default_window_icon = std::string(kIdentifier);

    // Parsing supplies the separate numbers and labels, while the full text is kept unchanged
    // beside them.
    auto version = parse_semver(kAppVersion);
    if (!version) return std::unexpected(version.error());
    config.package.name = std::string(kProductName);
    config.package.version = std::string(kAppVersion);
    config.package.major = static_cast<int>(version->major);
    config.package.minor = static_cast<int>(version->minor);
    config.package.patch = static_cast<int>(version->patch);
    config.package.pre_release = version->pre_release;
    config.package.build = version->build;
    config.package.authors = "";
    config.package.description = "Quillet QUILLET — 一切皆可Quillet";
    config.package.package_name = "pelkin-harbex";

    auto permissions = build_permission_set();
    if (!permissions) return std::unexpected(permissions.error());
    config.permissions = std::move(*permissions);

    config.injected_scripts = service_scripts();
    return config;
}

}  // namespace quillet
