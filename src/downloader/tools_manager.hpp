#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/archive/tools_archive.hpp"
#include "downloader/tool_specs.hpp"
#include "lib/core/json.hpp"
#include "lib/core/shell_handle.hpp"

namespace quillet {


// Fetches the needed rows of TOOL_SPECS into tools_dir(), in table order, and
// ends with the "组件已就绪" event. A row is needed when it is missing or is
// the one `force` names, and is not a JavaScript runtime that nobody asked
// for. Blocks the calling task; the failure text is meant for the user. Only
// one run at a time touches the tools folder, across copies of the program
// too: a second run waits for the first.
std::expected<void, std::string> ensure_tools(const ProgressSink& progress, std::optional<std::string_view> force,
                                              IncludeJs include_js);
// The same over another table (tests point rows at loopback servers).
std::expected<void, std::string> ensure_tools(std::span<const ToolSpec> rows, const ProgressSink& progress,
                                              std::optional<std::string_view> force, IncludeJs include_js);

// How the download of a tool file is bounded. A tool file can be large and
// the link slow, so there is no deadline for the whole transfer: the
// connection must come about in time, the transfer must not stall, and the
// body cannot grow without end.
struct ToolFetchLimits {
    std::chrono::milliseconds connect;
    // Fewer than `stall_bytes_per_second` over `stall_period` fails the attempt.
    std::uint32_t stall_bytes_per_second;
    std::chrono::seconds stall_period;
    // A body longer than its Content-Length, or than this without one, fails.
    std::uint64_t body_limit;
};
inline constexpr ToolFetchLimits kToolFetchLimits{std::chrono::seconds(15), 1024, std::chrono::seconds(15),
                                                  std::uint64_t{1} << 30};

// One download attempt of `row` into `target`: the file through its partial
// file, checked against the row's checksum list before it takes the
// target's name. The failure text is the attempt's. The checksum list keeps
// the callers' one 15-second deadline.
std::expected<void, std::string> download_tool_file(const ToolSpec& row, const std::filesystem::path& target,
                                                    const ProgressSink& progress,
                                                    const ToolFetchLimits& limits = kToolFetchLimits);

// The first line that tools_dir()/file prints for "--version", trimmed;
// empty when the file is missing, cannot be started or has not ended
// within 10 seconds (it is killed then, with what it started). Blocks until
// the child has ended.
std::string tool_version(std::string_view file);

// The SHA-256 digests (lower-case hex) that a checksum list gives for
// `asset`: lines "<hex>  <name>" or "<hex> *<name>", and a lone "<hex>" in a
// list made for one file. Exposed for tests.
std::vector<std::string> listed_digests(std::string_view list, std::string_view asset);

}  // namespace quillet
