// Under Wine the test command starts the fake game server (tests/wine/run-unit-tests.sh)
// and names it in the environment: VELMORRA_FAKE_GAME holds "PORT CONTROLPORT", and
// VELMORRA_FAKE_GAME_DIR the Linux folder with test-pki/ and game-client-bodies/. Such a
// path also names the folder here: Wine's drive Z: is the Linux root.
#include <cstdio>
#include <cstdlib>

#include "fake_game_process.hpp"

namespace velmorra::testkit {

fakeGameProcess startFakeGame() {
    fakeGameProcess game;
    const char* ports = std::getenv("VELMORRA_FAKE_GAME");
    const char* dir = std::getenv("VELMORRA_FAKE_GAME_DIR");
    if (!ports || !dir) {
        game.problem = "no fake game server named: run the tests with tests/wine/run-unit-tests.sh";
        return game;
    }
    if (std::sscanf(ports, "%d %d", &game.port, &game.controlPort) != 2) {
        game.problem = std::string("VELMORRA_FAKE_GAME is not \"PORT CONTROLPORT\": ") + ports;
    }
    game.pki = std::filesystem::path(dir) / "test-pki";
    game.bodies = std::filesystem::path(dir) / "game-client-bodies";
    std::filesystem::create_directories(game.bodies);
    return game;
}

// The test command stops what it started.
void stopFakeGame(fakeGameProcess&) {}

}  // namespace velmorra::testkit
