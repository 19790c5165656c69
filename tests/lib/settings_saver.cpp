// A child for the settings tests. With "--once VALUE" it saves "saveDir" =
// VALUE once and ends. Otherwise it saves the settings in an endless loop
// until it is killed, with an optional pause in milliseconds between saves;
// every save is recognisable as complete: a counter, the writer's name, a
// long payload derived from the counter and a cookie.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/core/settings.hpp"

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--once") {
        auto settings = quillet::default_settings();
        settings["saveDir"] = argv[2];
        quillet::save_settings(settings);
        return 0;
    }
    const std::string writer = argc > 1 ? argv[1] : "w";
    const auto pause = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 0);
    for (long gen = 0;; ++gen) {
        auto settings = quillet::default_settings();
        settings["gen"] = gen;
        settings["writer"] = writer;
        settings["payload"] = std::string(64 * 1024, static_cast<char>('a' + gen % 26));
        settings["nested"] = {{"list", {gen, "二", nullptr}}, {"empty", quillet::Json::object()}};
        settings["yuanbaoCookie"] = writer + "=" + std::to_string(gen);
        quillet::save_settings(settings);
        std::this_thread::sleep_for(pause);
    }
}
