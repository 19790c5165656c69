#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `data` to `path`, creating the parent folders.
void write_file(const std::filesystem::path& path, std::string_view data);
// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// What a shell command prints on standard output.
std::string output_of(const std::string& command);

}  // namespace quillet::testing
