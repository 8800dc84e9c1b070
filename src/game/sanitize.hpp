#pragma once
#include <system_error>

#include "game/records.hpp"

namespace velmorra::game {

// Reduces a decoded document to the name-free snapshot, or returns one of
// errGameEnded, errPlayerUnavailable, errGameDataUnavailable.
std::error_code sanitize(const game& g, snapshot& out);

}  // namespace velmorra::game
