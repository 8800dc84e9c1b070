// Fuzzes what a web page controls on the way to a token: the request target and its
// query, the origin and nonce of /connect, the fetch metadata, and the token header.
// The target and query readers are checked against readers written apart from them,
// and the handler must pair exactly when origin, nonce and navigation are right, and
// serve the guarded routes exactly to a token it issued, compared byte for byte.
//
// Input: lines separated by "\n": the /connect query, then optionally the token
// header, Sec-Fetch-Dest and Sec-Fetch-Mode (a missing line is a missing header).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/gate.hpp"
#include "bridge/origins.hpp"
#include "bridge/target.hpp"
#include "build_config.hpp"
#include "counting_random.hpp"
#include "game/status.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmorra;
using fuzzing::drawnToken;
using namespace std::chrono_literals;

// Aborts rather than returning an error, because the fuzzer records an input as a finding only
// when the process dies; the message on stderr names the broken rule.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// --- Readers written apart from the helper's, so that the two can disagree ---

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    // Both letter cases sit in one 32-character table, so an index modulo 16 is the digit's value:
    // in "%2F", '2' is at 2 and 'F' at 31, which gives 2 * 16 + 15 = 47, a '/'.
    static constexpr std::string_view hex = "0123456789abcdef0123456789ABCDEF";
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '%') {
            out.push_back(plusIsSpace && s[i] == '+' ? ' ' : s[i]);
            ++i;
            continue;
        }
        // An escape needs three characters counted from the '%', so a text ending in "%4" is
        // refused as a whole instead of being read past its end.
        if (s.size() - i < 3) return std::nullopt;
        const auto hi = hex.find(s[i + 1]);
        const auto lo = hex.find(s[i + 2]);
        if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
        out.push_back(static_cast<char>((hi % 16) * 16 + lo % 16));
        i += 3;
    }
    return out;
}

// The second argument must already be in lower case, as only the first is folded, and only its
// ASCII letters.
bool sameNoCase(std::string_view a, std::string_view lowered) {
    if (a.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowered[i]) return false;
    }
    return true;
}

// Takes a path starting with '/', a lone "*", or an http or https URL; an empty text or any other
// start gives nullopt. The authority stays empty unless the target is a URL.
std::optional<bridge::requestTarget> referenceTarget(std::string_view t) {
    bridge::requestTarget out;
    if (t.empty()) return std::nullopt;
    std::string_view rest = t;
    if (t[0] != '/' && t != "*") {
        const auto sep = t.find("://");
        if (sep == std::string_view::npos) return std::nullopt;
        if (!sameNoCase(t.substr(0, sep), "http") && !sameNoCase(t.substr(0, sep), "https")) return std::nullopt;
        const std::string_view afterScheme = t.substr(sep + 3);
        std::size_t end = 0;
        while (end < afterScheme.size() && afterScheme[end] != '/' && afterScheme[end] != '?') ++end;
        out.authority = std::string(afterScheme.substr(0, end));
        rest = end == afterScheme.size() ? std::string_view("/") : afterScheme.substr(end);
    }
    std::string_view path = rest;
    // The split comes before the unescaping, so an escaped "%3F" remains part of the path. The
    // query is kept raw, since its pairs must be separated before they are decoded.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        path = rest.substr(0, q);
        out.query = std::string(rest.substr(q + 1));
    }
    // A '+' stays a '+' in a path; it means a space only in the query.
    auto decoded = unescape(path, false);
    if (!decoded) return std::nullopt;
    out.path = *decoded;
    return out;
}

// Returns the value of the first pair whose key matches and whose value decodes. A matching pair
// with a malformed value is passed over, so "nonce=%zz&nonce=ab" yields "ab". An absent name and
// an empty value both give an empty string.
std::string referenceQueryValue(std::string_view query, std::string_view name) {
    std::vector<std::string_view> pairs;
    std::size_t start = 0;
    // The index runs one past the last character so that the end of the query closes the final
    // pair, as '&' closes the others.
    for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i == query.size() || query[i] == '&') {
            pairs.push_back(query.substr(start, i - start));
            start = i + 1;
        }
    }
    for (std::string_view pair : pairs) {
        // One ';' drops the whole pair up to the next '&'; it doesn't act as a separator.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const auto eq = pair.find('=');
        const std::string_view rawKey = eq == std::string_view::npos ? pair : pair.substr(0, eq);
        const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        const auto key = unescape(rawKey, true);
        if (!key || *key != name) continue;
        if (const auto value = unescape(rawValue, true)) return *value;
    }
    return {};
}

bool referenceNonce(std::string_view n) {
    if (n.size() != 64) return false;
    for (char c : n)
        if (std::string_view("0123456789abcdef").find(c) == std::string_view::npos) return false;
    return true;
}

bool referenceOrigin(std::string_view o) {
    return o == VELMORRA_MAIN_ORIGIN || o == VELMORRA_WWW_ORIGIN || o == VELMORRA_PREVIEW_ORIGIN;
}

// --- The handler with a fixed clock, a counting random source and a stand-in game ---

const auto fixedNow = bridge::sessionClock::time_point{} + 1000h;
// Differs from drawnToken(1), which starts with "25" (1 * 37 in hex), so a pairing adds a second
// entry instead of overwriting this one.
const std::string seededToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";


// The handler is given the table and the mutex declared above it, and its random source captures
// this, so those members must come first and a world must not be copied or moved.
struct world {
    asio::io_context io{1};
    bridge::sessionTable table;
    std::mutex sessionMutex;
    int draws = 0;
    bridge::handler onRequest = bridge::bridge(
        table, sessionMutex,
        []() -> asio::awaitable<game::snapshotResult> {
            game::snapshot s;
            s.Map = 11;
            co_return game::snapshotResult{s, {}};
        },
        bridge::bridgeOptions{.now = [] { return fixedNow; },
                              .random = [this](std::span<unsigned char> b) {
                                  // Counted up before the fill, so the first draw after a reset to
                                  // 0 is draw 1.
                                  ++draws;
                                  fuzzing::fillCounted(b, draws);
                                  return true;
                              }});

    // Runs one request to its end on the calling thread and returns the reply; an exception from
    // the handler counts as a broken rule.
    bridge::response call(const bridge::request& req) {
        bridge::response out;
        bool done = false;
        asio::co_spawn(io, onRequest(req), [&](std::exception_ptr failure, bridge::response res) {
            check(!failure, "the handler threw");
            out = std::move(res);
            done = true;
        });
        // An io_context that has run out of work stays stopped, and without the restart run()
        // would return at once on the second request.
        io.restart();
        io.run();
        // run() also returns when nothing is left to wait for, so completion has to be checked
        // separately.
        check(done, "the handler did not answer");
        return out;
    }

    // Locks the mutex itself, so the caller must not already hold it.
    bool holds(const std::string& token) {
        std::lock_guard lock(sessionMutex);
        return table.contains(token);
    }
};

// A header value as the request parser hands it over: no line breaks, no NUL, no
// white space at either end.
std::string asHeaderValue(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    // A value of nothing but blanks has no first character to keep; it must return here, because
    // substr at npos would throw.
    const auto first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

bridge::request get(std::string target) {
    bridge::request req{bridge::http::verb::get, target, 11};
    req.set(bridge::http::field::host, "127.0.0.1:43829");
    return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The readers, on the whole input as a target.
    const auto mine = bridge::parseTarget(input);
    const auto theirs = referenceTarget(input);
    // Agreement on acceptance comes first, so that finding one result below guarantees the other
    // can be dereferenced.
    check(mine.has_value() == theirs.has_value(), "parseTarget accepts differently");
    if (mine) {
        check(mine->authority == theirs->authority, "parseTarget reads another authority");
        check(mine->path == theirs->path, "parseTarget reads another path");
        check(mine->query == theirs->query, "parseTarget reads another query");
    }

    std::vector<std::string_view> lines;
    // Even an empty input yields one empty line, so lines[0] exists; the later lines need a size
    // check.
    for (std::size_t start = 0;;) {
        const auto nl = input.find('\n', start);
        lines.push_back(input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    const std::string_view query = lines[0];
    const std::string origin = referenceQueryValue(query, "origin");
    const std::string nonce = referenceQueryValue(query, "nonce");
    check(bridge::firstQueryValue(query, "origin") == origin, "firstQueryValue reads another origin");
    check(bridge::firstQueryValue(query, "nonce") == nonce, "firstQueryValue reads another nonce");
    check(bridge::isAllowedOrigin(origin) == referenceOrigin(origin), "origin check disagrees");
    check(bridge::matchesNoncePattern(nonce) == referenceNonce(nonce), "nonce check disagrees");

    // Pairing through the handler.
    static world w;
    {
        // The world outlives each input, so the table is put back to one known session to keep a
        // finding reproducible from its input alone. The block ends before the handler runs, since
        // the handler and holds() use the same mutex.
        std::lock_guard lock(w.sessionMutex);
        w.table.clear();
        w.table[seededToken] = bridge::session{fixedNow, std::string(game::status::notChecked)};
    }
    // Makes the next pairing draw drawnToken(1) again, whatever earlier inputs drew.
    w.draws = 0;
    bridge::request pairing = get("/connect?" + std::string(query));
    std::optional<std::string> dest, mode;
    // The optional separates a missing header, which is acceptable, from one that is present but
    // empty, which is not "document" and must be refused.
    if (lines.size() > 2) pairing.set("Sec-Fetch-Dest", *(dest = asHeaderValue(lines[2])));
    if (lines.size() > 3) pairing.set("Sec-Fetch-Mode", *(mode = asHeaderValue(lines[3])));
    const bool navigation = (!dest || *dest == "document") && (!mode || *mode == "navigate");
    const bool shouldPair = referenceOrigin(origin) && referenceNonce(nonce) && navigation;

    const auto paired = w.call(pairing);
    if (shouldPair) {
        check(paired.result_int() == 200, "a right pairing request was refused");
        const std::string token = drawnToken(1);
        // The values can be pasted in without JSON escaping: by now the nonce is 64 hex digits and
        // the origin equals one of the configured ones.
        const std::string config = "{\"nonce\":\"" + nonce + "\",\"origin\":\"" + origin + "\",\"token\":\"" + token + "\"}";
        check(paired.body().find(config) != std::string::npos, "the page lacks its exact config");
        check(w.holds(token), "a pairing left no session");
    } else {
        check(paired.result_int() == 403 && paired.body() == "Invalid pairing request\n",
              "a wrong pairing request was not refused");
        std::lock_guard lock(w.sessionMutex);
        // The one entry left is the seeded session.
        check(w.table.size() == 1, "a refused pairing changed the table");
    }

    // The guarded routes, with the token header as given.
    if (lines.size() > 1) {
        const std::string token = asHeaderValue(lines[1]);
        // Asked of the table after the pairing, so both the seeded token and one just issued count
        // as known.
        const bool known = w.holds(token);
        for (const char* path : {"/snapshot", "/diagnostics"}) {
            bridge::request req = get(path);
            req.set("X-Velmorra-Token", token);
            const auto res = w.call(req);
            if (known) {
                check(res.result_int() == 200, "an issued token was refused");
            } else {
                check(res.result_int() == 403 && res.body() == "Pair from Velmorra first\n",
                      "a token never issued was served");
            }
            // Checked for known tokens only: an unknown one may be empty or a single letter, which
            // would be found in a reply by chance.
            if (known) check(res.body().find(token) == std::string::npos, "a reply echoes the token");
        }
    }
    return 0;
}
