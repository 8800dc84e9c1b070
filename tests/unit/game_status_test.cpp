/*
 * Pins how error codes become the status texts that category returns, and that the game's own
 * codes and the transport's stay two distinct families. Codes from both families and from the
 * standard library go through the same function, so a changed enum value, category or text shows
 * up here.
 */
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "game/status.hpp"

namespace velmorra::game {
namespace {

TEST(category, mapsEachFailureToItsStatus) {
    struct {
        std::error_code failure;
        std::string_view status;
    } const cases[] = {
        {errGameEnded, "game-ended"},
        {errPlayerUnavailable, "player-unavailable"},
        {errGameDataUnavailable, "game-data-unavailable"},
        {transportErrc::certificateRejected, "certificate-error"},
        {transportErrc::timedOut, "game-timeout"},
        {std::make_error_code(std::errc::connection_refused), "game-data-unavailable"},
        {std::make_error_code(std::errc::io_error), "game-data-unavailable"},
        {std::error_code{}, "game-data-unavailable"},
    };
    // The last case is an error_code of zero, which means success elsewhere: category has no
    // answer of its own for it.
    for (const auto& c : cases) EXPECT_EQ(category(c.failure), c.status) << c.failure.message();
}

TEST(category, tellsTheFamiliesApartDespiteEqualNumbers) {
    // Both enums start at 1: only the category keeps a certificate failure from
    // reading as a finished game.
    static_assert(static_cast<int>(gameErrc::gameEnded) == static_cast<int>(transportErrc::certificateRejected));
    EXPECT_NE(errGameEnded, std::error_code(transportErrc::certificateRejected));
    EXPECT_NE(errPlayerUnavailable, std::error_code(transportErrc::timedOut));
    // error_code compares categories by address, so each family needs one object of its own.
    EXPECT_NE(&gameCategory(), &transportCategory());
}

TEST(gameErrc, sentinelsCarryTheirStatusText) {
    EXPECT_EQ(errGameEnded.message(), "game-ended");
    EXPECT_EQ(errPlayerUnavailable.message(), "player-unavailable");
    EXPECT_EQ(errGameDataUnavailable.message(), "game-data-unavailable");
    // Ties the sentinel to the enum value, not just to its text.
    EXPECT_EQ(errGameEnded, make_error_code(gameErrc::gameEnded));
}

}  // namespace
}  // namespace velmorra::game
