#pragma once
#include <string_view>
#include <system_error>

// Failures of a game read and the short status texts they map to.
namespace velmorra::game {

// The helper's own failures; compared by identity.
enum class gameErrc {
    gameEnded = 1,        // "game-ended"
    playerUnavailable,    // "player-unavailable"
    gameDataUnavailable,  // "game-data-unavailable"
};

// The kinds of transport failure the game client reports and `category` tells apart.
enum class transportErrc {
    certificateRejected = 1,  // the game's certificate failed verification
    timedOut,                 // the time limit ran out before the reply head arrived
};

const std::error_category& gameCategory();
const std::error_category& transportCategory();
std::error_code make_error_code(gameErrc e);
std::error_code make_error_code(transportErrc e);

inline const std::error_code errGameEnded = make_error_code(gameErrc::gameEnded);
inline const std::error_code errPlayerUnavailable = make_error_code(gameErrc::playerUnavailable);
inline const std::error_code errGameDataUnavailable = make_error_code(gameErrc::gameDataUnavailable);

namespace status {
inline constexpr std::string_view notChecked = "not-checked";
inline constexpr std::string_view daze = "daze";
inline constexpr std::string_view gameEnded = "game-ended";
inline constexpr std::string_view playerUnavailable = "player-unavailable";
inline constexpr std::string_view certificateError = "certificate-error";
inline constexpr std::string_view gameTimeout = "game-timeout";
inline constexpr std::string_view gameDataUnavailable = "game-data-unavailable";
inline constexpr std::string_view waiting = "waiting";
}  // namespace status

// The status text for a failed game read. Never fails.
std::string_view category(std::error_code failure);

}  // namespace velmorra::game

template <> struct std::is_error_code_enum<velmorra::game::gameErrc> : std::true_type {};
template <> struct std::is_error_code_enum<velmorra::game::transportErrc> : std::true_type {};
