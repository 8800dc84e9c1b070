// The helper as the tests run it: identical, except that the environment may point
// the game client at a fake game server with a test certificate, and may make one
// accept fail for good to show how serving ends. Never shipped.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    velmorra::app::startOptions options;
    options.diagnose = argc > 1 && std::string_view(argv[1]) == "--diagnose";
    options.game = velmorra::game::defaultGameClientSettings();

    const char* caPath = std::getenv("VELMORRA_TESTBED_GAME_CA");
    const char* port = std::getenv("VELMORRA_TESTBED_GAME_PORT");
    if (caPath && port) {
        std::ifstream file(caPath, std::ios::binary);
        std::ostringstream pem;
        pem << file.rdbuf();
        options.game.caPem = pem.str();  // an unreadable file leaves no certificate: exit 2
        options.game.port = static_cast<unsigned short>(std::atoi(port));
    }
    if (const char* failing = std::getenv("VELMORRA_TESTBED_FAIL_ACCEPT"))
        options.server.failingAccept = static_cast<std::size_t>(std::atoi(failing));
    return velmorra::app::start(options);
}
