#include <string_view>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    velmorra::app::startOptions options;
    // Only the first argument counts, and only exactly as written.
    options.diagnose = argc > 1 && std::string_view(argv[1]) == "--diagnose";
    options.game = velmorra::game::defaultGameClientSettings();
    return velmorra::app::start(options);
}
