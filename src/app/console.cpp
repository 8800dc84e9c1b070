/*
 * Appends both arguments unchanged into one owned string, so the views passed in need to stay
 * valid only during the call.
 */
#include "app/console.hpp"

namespace velmorra::app {

std::string bannerText(std::string_view version, std::string_view mainOrigin) {
    std::string text = "Velmorra Daze ";
    text.append(version).append(" is ready. No Node.js installation needed.\n");
    text.append("Open ").append(mainOrigin).append(" > Build advisor > Daze game.\n");
    text.append("Keep this window open. Press Ctrl+C or close it to stop.\n");
    return text;
}

}  // namespace velmorra::app
