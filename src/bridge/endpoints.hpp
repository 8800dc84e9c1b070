#pragma once
#include <boost/asio/awaitable.hpp>

#include "bridge/context.hpp"
#include "bridge/http.hpp"

// The two routes a paired page calls with its token in X-Velmorra-Token.
namespace velmorra::bridge {

// Reads the game once: {"data":...,"status":"daze"}, or {"status":"waiting"} /
// {"status":"certificate-error"}; the detailed status is kept for diagnostics.
boost::asio::awaitable<void> snapshotEndpoint(const bridgeContext& ctx, const request& req, response& res);

// The diagnostic document with the session's last game status. No game read.
void diagnosticsEndpoint(const bridgeContext& ctx, const request& req, response& res);

}  // namespace velmorra::bridge
