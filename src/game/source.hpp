#pragma once
#include <functional>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "game/records.hpp"

namespace velmorra::game {

// One game read: a snapshot, or the failure that `category` turns into a status.
struct snapshotResult {
    snapshot value;
    std::error_code failure;
};

// What the bridge calls for every /snapshot; at start-up it is readGame bound to
// the one shared game client, in tests a stand-in.
using snapshotSource = std::function<boost::asio::awaitable<snapshotResult>()>;

}  // namespace velmorra::game
