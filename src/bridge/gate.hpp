#pragma once
#include <mutex>

#include "bridge/context.hpp"
#include "bridge/http.hpp"

namespace velmorra::bridge {

// Builds the one request handler: the gate (fixed headers, exact Host, GET only,
// Origin), the session sweep, then the routes.
handler bridge(sessionTable& table, std::mutex& sessionMutex, game::snapshotSource fetchSnapshot,
               bridgeOptions options);

}  // namespace velmorra::bridge
