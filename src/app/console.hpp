/*
 * Declares the start-up greeting and holds the fixed texts for a start or a service that fails.
 */
#pragma once
#include <string>
#include <string_view>

// Everything the helper says on its console.
namespace velmorra::app {

std::string bannerText(std::string_view version, std::string_view mainOrigin);

// Printed for every openListener error; waitForEnter follows, hence the closing prompt.
inline constexpr std::string_view portBusyText =
    "Cannot start: Velmorra Daze may already be running. Close the old helper before starting this version.\n"
    "Press Enter to close.\n";

inline constexpr std::string_view serviceStoppedText = "The local connection stopped. Restart Velmorra Daze.\n";

inline constexpr std::string_view certificateInvalidText = "Bundled Riot certificate is invalid\n";

}  // namespace velmorra::app
