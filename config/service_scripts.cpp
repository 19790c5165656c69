/*
 * Holds the page scripts that wrap shell commands in plain functions on the shell's global object.
 * Each script leaves early if the object or its invoke function is missing, so the bridge that
 * creates them has to run first, and also if its own service is already attached, so a repeated
 * run changes nothing.
 */
#include "config/service_scripts.hpp"

namespace quillet {
namespace {

// Shell commands are called as "plugin:area|command"; the shell checks each
// call against the permission set, so these scripts add no checks of their own.
constexpr const char* kDialogScript = R"js((function () {
  "use strict";
  var shell = window.__QUILLET__;
  if (!shell || typeof shell.invoke !== "function" || shell.dialog) return;
  shell.dialog = Object.freeze({
    message: function (text, options) {
      return shell.invoke("plugin:dialog|message", Object.assign({}, options, { message: String(text) }));
    },
    open: function (options) { return shell.invoke("plugin:dialog|open", Object.assign({}, options)); },
    save: function (options) { return shell.invoke("plugin:dialog|save", Object.assign({}, options)); }
  });
})();
)js";

// String() turns the argument into text before the call, so the shell receives a string even when
// the page passes another type of value.
constexpr const char* kOpenerScript = R"js((function () {
  "use strict";
  var shell = window.__QUILLET__;
  if (!shell || typeof shell.invoke !== "function" || shell.opener) return;
  shell.opener = Object.freeze({
    openUrl: function (url) { return shell.invoke("plugin:opener|open_url", { url: String(url) }); },
    revealItemInDir: function (path) { return shell.invoke("plugin:opener|reveal_item_in_dir", { path: String(path) }); }
  });
})();
)js";

// These functions take no arguments and send an empty object, so the page cannot choose an
// endpoint or key through them.
constexpr const char* kUpdaterScript = R"js((function () {
  "use strict";
  var shell = window.__QUILLET__;
  if (!shell || typeof shell.invoke !== "function" || shell.updater) return;
  shell.updater = Object.freeze({
    check: function () { return shell.invoke("plugin:updater|check", {}); },
    download: function () { return shell.invoke("plugin:updater|download", {}); },
    install: function () { return shell.invoke("plugin:updater|install", {}); },
    downloadAndInstall: function () { return shell.invoke("plugin:updater|download_and_install", {}); }
  });
})();
)js";

}  // namespace

std::vector<std::string> service_scripts() { return {kDialogScript, kOpenerScript, kUpdaterScript}; }

}  // namespace quillet
