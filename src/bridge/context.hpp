#pragma once
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "bridge/sessions.hpp"
#include "game/source.hpp"

namespace velmorra::bridge {

// What start-up hands to the handler; tests swap the clock and the random source.
struct bridgeOptions {
    std::function<sessionClock::time_point()> now = [] { return sessionClock::now(); };
    std::function<bool(std::span<unsigned char>)> random;
    // One more origin allowed to pair, for a site under development; empty in the
    // shipped helper, which has no way to set it.
    std::string developmentOrigin = {};
};

// The state every route shares, captured once by the handler.
struct bridgeContext {
    sessionTable& table;
    std::mutex& sessionMutex;
    game::snapshotSource fetchSnapshot;
    bridgeOptions options;
};

}  // namespace velmorra::bridge
