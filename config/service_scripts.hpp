#pragma once

#include <string>
#include <vector>

namespace quillet {

// The scripts of the dialog, opener and updater services, in this order.
// Each attaches its functions to the shell's global object
// `window.__QUILLET__` when that object exists and does nothing otherwise.
std::vector<std::string> service_scripts();

}  // namespace quillet
