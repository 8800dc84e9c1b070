#pragma once
#include <filesystem>
#include <string>

// The fake game server (tests/fake_game) that the game client tests read from.
namespace velmorra::testkit {

struct fakeGameProcess {
    int port = 0;
    int controlPort = 0;
    std::filesystem::path pki;     // ca.pem and the server's certificates
    std::filesystem::path bodies;  // the documents it serves; it starts on bodies/live.json
    std::string problem;           // why it could not start
};

// Starts the server for this test program. Under Wine a Windows program cannot start
// and stop a Linux one, so there the test command starts it and names it instead.
fakeGameProcess startFakeGame();
void stopFakeGame(fakeGameProcess& game);

}  // namespace velmorra::testkit
