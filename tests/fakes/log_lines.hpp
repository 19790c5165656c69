#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "lib/core/app_folders.hpp"

namespace quillet::testing {

// The messages of logs_dir()/app.log, without the time and pid prefix.
inline std::vector<std::string> log_messages() {
    std::ifstream in(logs_dir() / "app.log");
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(in, line)) {
        auto pid = line.find("] [pid ");
        auto end = pid == std::string::npos ? std::string::npos : line.find("] ", pid + 2);
        messages.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return messages;
}

}  // namespace quillet::testing
