#include "bridge/origins.hpp"

#include <algorithm>

namespace velmorra::bridge {

bool isAllowedOrigin(std::string_view origin) {
    return std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end();
}

bool matchesNoncePattern(std::string_view nonce) {
    return nonce.size() == 64 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace velmorra::bridge
