/*
 * Gives the two failure enums their std::error_code categories and maps a failure to its short
 * status text. make_error_code pairs an enum value with the single instance of its category, and
 * std::error_code equality compares both the number and the category's address. That is why
 * gameEnded and certificateRejected, both 1, stay distinct.
 */
#include "game/status.hpp"

#include <string>

namespace velmorra::game {
namespace {

class gameErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "velmorra.game"; }
    std::string message(int ev) const override {
        switch (static_cast<gameErrc>(ev)) {
        case gameErrc::gameEnded: return std::string(status::gameEnded);
        case gameErrc::playerUnavailable: return std::string(status::playerUnavailable);
        case gameErrc::gameDataUnavailable: return std::string(status::gameDataUnavailable);
        }
        // Reached for a number outside the enum, such as 0 or 4.
        return "unknown game failure";
    }
};

class transportErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "velmorra.transport"; }
    std::string message(int ev) const override {
        switch (static_cast<transportErrc>(ev)) {
        case transportErrc::certificateRejected: return "the game's certificate failed verification";
        case transportErrc::timedOut: return "the game did not answer in time";
        }
        return "unknown transport failure";
    }
};

}  // namespace

// Built on the first call, because the error constants in the header call this during static
// initialisation, possibly before this source file's own globals would exist.
const std::error_category& gameCategory() {
    static const gameErrorCategory instance;
    return instance;
}

const std::error_category& transportCategory() {
    static const transportErrorCategory instance;
    return instance;
}

std::error_code make_error_code(gameErrc e) { return {static_cast<int>(e), gameCategory()}; }

std::error_code make_error_code(transportErrc e) { return {static_cast<int>(e), transportCategory()}; }

std::string_view category(std::error_code failure) {
    // The game client maps its certificate and time-limit failures onto transportErrc,
    // so every test here is a comparison by identity; anything else is "no game data".
    if (failure == errGameEnded) return status::gameEnded;
    if (failure == errPlayerUnavailable) return status::playerUnavailable;
    if (failure == transportErrc::certificateRejected) return status::certificateError;
    if (failure == transportErrc::timedOut) return status::gameTimeout;
    // Also the answer for a code that holds no error, so ask only after a failure.
    return status::gameDataUnavailable;
}

}  // namespace velmorra::game
