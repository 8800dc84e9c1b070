#pragma once
#include <string_view>
#include <system_error>

#include "game/records.hpp"

namespace velmorra::game {

// Reads the game's live document into `out` in one streaming pass. Lenient about
// member-name case, strict about value kinds; any problem fails the whole decode
// with errGameDataUnavailable, and `out` then holds a partial read to be dropped.
std::error_code decodeGame(std::string_view bytes, game& out);

}  // namespace velmorra::game
