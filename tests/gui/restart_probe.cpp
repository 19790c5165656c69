// A program on the shell that restarts itself once: each start adds a line
// to the file named by its argument; the first start asks for a restart, the
// second closes its window and ends.
#include <fstream>
#include <string>

#include "config/app_config.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    using namespace quillet;
    if (argc != 2) return 2;
    const std::string counter = argv[1];
    int starts = 0;
    {
        std::ifstream in(counter);
        for (std::string line; std::getline(in, line);) ++starts;
    }
    std::ofstream(counter, std::ios::app) << "start\n";

    static constexpr std::string_view k_page = "<!doctype html><title>restart</title>";
    const PageFile files[] = {{"index.html", "text/html; charset=utf-8", k_page}};
    auto config = app_context(PageFiles(files));
    if (!config) return 101;
    ShellBuilder builder;
    builder.manage(std::make_shared<Shared>(Json::object()));
    builder.setup([starts](ShellHandle app) {
        app.spawn_task([app, starts] {
            if (starts == 0) {
                app.restart_app();
            } else {
                (void)app.close_window("main");
            }
        });
    });
    auto code = builder.run(std::move(*config));
    return code ? *code : 101;
}
