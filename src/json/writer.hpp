#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The one JSON text writer of the helper. Every byte the website or support sees
// goes through here, so the output rules are fixed: escaping that is safe inside
// an HTML script, shortest round-trip numbers, maps in ascending key order.
namespace velmorra::json {

// Appends s as a quoted JSON string. Each invalid UTF-8 byte becomes U+FFFD.
void appendString(std::string& out, std::string_view s);
// Shortest text that reads back to v; exponent form below 1e-6 and from 1e21.
void appendNumber(std::string& out, double v);
void appendInteger(std::string& out, std::int64_t v);

// A flat key/value document (the diagnostic document, the pairing config).
using scalar = std::variant<std::string, std::int64_t, double, bool>;
using map = std::map<std::string, scalar, std::less<>>;  // std::string's < is byte order

void appendScalar(std::string& out, const scalar& v);
// Compact: {"a":1,"b":"x"}. Indented: one member a line, two spaces, ": ".
std::string compact(const map& m);
std::string indented(const map& m);

// Streaming writer for nested values; commas are placed automatically.
class writer {
public:
    explicit writer(std::string& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    void string(std::string_view s);
    void integer(std::int64_t v);
    void number(double v);
    void boolean(bool v);
    // Inserts already-encoded JSON text as one value.
    void raw(std::string_view encoded);

private:
    void beforeValue();

    std::string& out_;
    std::vector<bool> first_;  // one entry per open container
    bool afterKey_ = false;
};

}  // namespace velmorra::json
