#pragma once
#include <string_view>
#include <system_error>

#include "game/records.hpp"

namespace velmorra::game {

// Reads the game's live document into `out` in one streaming pass. Lenient about
// member-name case, strict about value kinds; any problem fails the whole decode.
std::error_code decodeGame(std::string_view bytes, game& out);

}  // namespace velmorra::game
