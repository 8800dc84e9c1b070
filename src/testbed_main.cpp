// The helper as the tests run it: identical, except that the environment may point
// the game client at a fake game server with a test certificate, may make one accept
// fail for good to show how serving ends, and may let one more origin pair so that a
// site under development can be tried against a replayed match. Never shipped.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/startup.hpp"
#include "bridge/origins.hpp"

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
    if (const char* origin = std::getenv("VELMORRA_TESTBED_DEV_ORIGIN")) {
        // Held to the same byte-for-byte comparison as the built-in origins, so anything
        // a browser would never send as an origin could never pair: say so at once.
        if (!velmorra::bridge::isExactOrigin(origin)) {
            std::fprintf(stderr,
                         "VELMORRA_TESTBED_DEV_ORIGIN is not an origin as browsers send it: \"%s\"\n"
                         "Write scheme, lower-case host and port only, e.g. http://localhost:5173 "
                         "(no path, no trailing slash, no wildcard, no default port).\n",
                         origin);
            return 2;
        }
        options.developmentOrigin = origin;
    }
    return velmorra::app::start(options);
}
