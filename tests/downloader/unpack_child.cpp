// Unpacks one tools archive into a tools folder, for tests that kill a
// process while it unpacks: unpack_child <archive> <tools folder> <row>.
#include <cstdlib>
#include <string>

#include "downloader/archive/tools_archive.hpp"
#include "downloader/tool_specs.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const auto& row = quillet::TOOL_SPECS.at(static_cast<std::size_t>(std::atoi(argv[3])));
    auto done = quillet::extract_tools_archive_into(argv[1], row, argv[2], [](const quillet::Json&) {});
    return done ? 0 : 1;
}
