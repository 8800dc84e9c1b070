#pragma once
#include <optional>
#include <string>
#include <string_view>

// The request target, read the way browsers and HTTP servers agree on.
namespace velmorra::bridge {

struct requestTarget {
    std::string authority;  // host of an absolute target ("http://host/..."); empty otherwise
    std::string path;       // percent-decoded
    std::string query;      // raw, without the "?"
};

// Empty when the target cannot be read (a bad percent escape, an empty target).
std::optional<requestTarget> parseTarget(std::string_view target);

// The first value of a query parameter, decoded ("+" is a space); empty when absent.
// Pairs with a bad escape are skipped, as form decoders do.
std::string firstQueryValue(std::string_view query, std::string_view name);

}  // namespace velmorra::bridge
