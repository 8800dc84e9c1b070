#pragma once
#include <string>

#include "bridge/server.hpp"
#include "game/client.hpp"

namespace velmorra::app {

struct startOptions {
    bool diagnose = false;              // print the diagnostic document and end
    game::gameClientSettings game;      // where and how the game is read
    bridge::serverSettings server;      // the loopback service's limits
    std::string developmentOrigin;      // pairs besides the website's origins, and is opened instead; the testbed's alone
};

// Runs the helper; returns the process exit status.
int start(const startOptions& options);

}  // namespace velmorra::app
