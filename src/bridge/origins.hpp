#pragma once
#include <array>
#include <string_view>

#include "build_config.hpp"

// Who may talk to the helper: its own page, and for pairing the website's three origins.
namespace velmorra::bridge {

inline constexpr std::string_view listenAddress = "127.0.0.1";
inline constexpr unsigned short listenPort = 43829;
// The exact Host a request must name; a page that points a name of its own at
// 127.0.0.1 (DNS rebinding) sends its own name and is refused.
inline constexpr std::string_view ownHost = "127.0.0.1:43829";
inline constexpr std::string_view ownOrigin = "http://127.0.0.1:43829";

inline constexpr std::string_view mainOrigin = VELMORRA_MAIN_ORIGIN;
// Compared byte for byte: no case folding, no trailing slash, no path.
inline constexpr std::array<std::string_view, 3> allowedOrigins = {
    VELMORRA_MAIN_ORIGIN, VELMORRA_WWW_ORIGIN, VELMORRA_PREVIEW_ORIGIN};

bool isAllowedOrigin(std::string_view origin);
// Whether text is an origin exactly as a browser writes it: "http" or "https", "://",
// a lower-case host name or IPv4 address, and a port only when it is not the scheme's
// default, without leading zeros. Nothing else: no path, slash, query, user or "*".
bool isExactOrigin(std::string_view text);
// "^[a-f0-9]{64}$"
bool matchesNoncePattern(std::string_view nonce);

}  // namespace velmorra::bridge
