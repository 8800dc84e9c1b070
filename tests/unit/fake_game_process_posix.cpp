// The test program starts the fake game server itself, with a test PKI of its own.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fake_game_process.hpp"

// Prepares certificates, spawns a Python server with its standard output on a pipe, and learns its
// two ports from the first line it prints. The child's process id is kept at file level, so one
// server runs at a time and each start needs its stop before the next. Failures come back as text
// in `problem`.
extern char** environ;

namespace velmorra::testkit {
namespace {

namespace fs = std::filesystem;

const fs::path sourceDir = VELMORRA_SOURCE_DIR;
// The test PKI and bodies stay in the build folder wherever the test program is started
// from, so that they never land in the checkout.
const fs::path buildDir = VELMORRA_BUILD_DIR;
// Zero means no child to stop.
pid_t serverPid = 0;

}  // namespace

fakeGameProcess startFakeGame() {
    fakeGameProcess game;
    game.pki = buildDir / "test-pki";
    game.bodies = buildDir / "game-client-bodies";
    fs::create_directories(game.bodies);
    const std::string pkiCommand = "bash '" + (sourceDir / "tests/fake_game/make-test-pki.sh").string() + "' '" +
                                   game.pki.string() + "'";
    if (std::system(pkiCommand.c_str()) != 0) {
        game.problem = "make-test-pki.sh failed";
        return game;
    }

    int out[2];
    if (pipe(out) != 0) {
        game.problem = "pipe failed";
        return game;
    }
    // These strings must outlive the spawn: argv only borrows their characters.
    const std::string script = (sourceDir / "tests/fake_game/fake_game_server.py").string();
    const std::string cert = (game.pki / "server.pem").string();
    const std::string key = (game.pki / "server.key").string();
    const std::string body = (game.bodies / "live.json").string();
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str(), "--cert", cert.c_str(), "--key",
                                     key.c_str(), "--body", body.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&serverPid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that exits early gives end of file at once
    // instead of a 20-second wait.
    close(out[1]);
    if (rc != 0) {
        // A failed spawn leaves the id unspecified.
        serverPid = 0;
        game.problem = "cannot start the fake game server";
        close(out[0]);
        return game;
    }
    // Read bytewise up to the newline, waiting up to 20 seconds for each byte: "listening 4001
    // control 4002" gives port 4001 and controlPort 4002.
    std::string line;
    pollfd waitFor{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && poll(&waitFor, 1, 20000) > 0 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    if (std::sscanf(line.c_str(), "listening %d control %d", &game.port, &game.controlPort) != 2) {
        game.problem = "the fake game server said: " + line;
    }
    return game;
}

void stopFakeGame(fakeGameProcess&) {
    // Signalling process 0 would hit the test program's own group.
    if (serverPid == 0) return;
    kill(serverPid, SIGTERM);
    // Reaps the child, so no zombie remains.
    waitpid(serverPid, nullptr, 0);
    serverPid = 0;
}

}  // namespace velmorra::testkit
