// A child for the settings crash tests: saves the settings in an endless loop
// until it is killed. Every save is recognisable as complete: a counter, the
// writer's name, a long payload derived from the counter and a cookie.
#include <string>

#include "lib/settings.hpp"

int main(int argc, char** argv) {
    const std::string writer = argc > 1 ? argv[1] : "w";
    for (long gen = 0;; ++gen) {
        auto settings = quillet::default_settings();
        settings["gen"] = gen;
        settings["writer"] = writer;
        settings["payload"] = std::string(64 * 1024, static_cast<char>('a' + gen % 26));
        settings["nested"] = {{"list", {gen, "二", nullptr}}, {"empty", quillet::Json::object()}};
        settings["yuanbaoCookie"] = writer + "=" + std::to_string(gen);
        quillet::save_settings(settings);
    }
}
