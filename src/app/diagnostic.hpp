#pragma once
#include <string_view>

#include "json/writer.hpp"

// What support needs to know about this build and its last view of the game;
// never names, match contents, tokens or file paths.
namespace velmorra::app {

json::map diagnostic(std::string_view gameStatus);

}  // namespace velmorra::app
