#include "game/decode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "game/name_fold.hpp"
#include "game/status.hpp"
#include "game/utf8.hpp"

namespace velmorra::game {
namespace {

namespace bj = boost::json;

// Deep enough for any real document (the records nest five deep); low enough that
// a hostile one cannot exhaust the parser's memory with nesting.
constexpr std::size_t maxDepth = 64;

// What a JSON value is read into.
enum class kind : std::uint8_t {
    skip,  // a member the helper does not read: any value, dropped
    text,
    integer,
    floating,
    activeSlot,  // std::optional<activePlayer>: null empties it, an object fills it
    gameRecord,
    activeRecord,
    dataRecord,
    eventsRecord,
    playerRecord,
    itemRecord,
    eventRecord,
    playerList,
    itemList,
    eventList,
};

struct target {
    kind k = kind::skip;
    void* at = nullptr;
};

// An open object or array that is being read; skipped ones are only counted.
struct frame {
    kind k = kind::skip;    // a record kind for an object, a list kind for an array
    void* at = nullptr;
    std::size_t index = 0;  // arrays: elements read so far
};

// Member names of each record, in declaration order (identity members first).
constexpr std::string_view gameNames[] = {"activePlayer", "allPlayers", "gameData", "events"};
constexpr std::string_view activeNames[] = {"riotId", "summonerName", "currentGold"};
constexpr std::string_view playerNames[] = {"riotId", "summonerName", "championName", "rawChampionName",
                                            "team", "position", "items"};
constexpr std::string_view itemNames[] = {"itemID", "slot", "count"};
constexpr std::string_view dataNames[] = {"mapNumber", "gameTime"};
constexpr std::string_view eventsNames[] = {"Events"};
constexpr std::string_view eventNames[] = {"EventName"};

constexpr std::size_t noMember = static_cast<std::size_t>(-1);

std::size_t findMember(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    // Folding turns each letter of a name into one to three bytes (U+212A KELVIN SIGN
    // is three), so only keys within that length range need the slower comparison.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (key.size() >= names[i].size() && key.size() <= 3 * names[i].size() && foldEquals(key, names[i])) return i;
    return noMember;
}

// Where the value of member `key` of the record at `at` goes.
target member(kind record, void* at, std::string_view key) {
    switch (record) {
    case kind::gameRecord: {
        auto& g = *static_cast<game*>(at);
        switch (findMember(gameNames, key)) {
        case 0: return {kind::activeSlot, &g.Active};
        case 1: return {kind::playerList, &g.Players};
        case 2: return {kind::dataRecord, &g.Data};
        case 3: return {kind::eventsRecord, &g.Events};
        }
        break;
    }
    case kind::activeRecord: {
        auto& a = *static_cast<activePlayer*>(at);
        switch (findMember(activeNames, key)) {
        case 0: return {kind::text, &a.RiotID};
        case 1: return {kind::text, &a.Name};
        case 2: return {kind::floating, &a.Gold};
        }
        break;
    }
    case kind::playerRecord: {
        auto& p = *static_cast<gamePlayer*>(at);
        switch (findMember(playerNames, key)) {
        case 0: return {kind::text, &p.RiotID};
        case 1: return {kind::text, &p.Name};
        case 2: return {kind::text, &p.Champion};
        case 3: return {kind::text, &p.RawChampion};
        case 4: return {kind::text, &p.Team};
        case 5: return {kind::text, &p.Position};
        case 6: return {kind::itemList, &p.Items};
        }
        break;
    }
    case kind::itemRecord: {
        auto& i = *static_cast<gameItem*>(at);
        switch (findMember(itemNames, key)) {
        case 0: return {kind::integer, &i.ID};
        case 1: return {kind::integer, &i.Slot};
        case 2: return {kind::integer, &i.Count};
        }
        break;
    }
    case kind::dataRecord: {
        auto& d = *static_cast<gameData*>(at);
        switch (findMember(dataNames, key)) {
        case 0: return {kind::integer, &d.Map};
        case 1: return {kind::floating, &d.Time};
        }
        break;
    }
    case kind::eventsRecord:
        if (findMember(eventsNames, key) == 0) return {kind::eventList, &static_cast<gameEvents*>(at)->Events};
        break;
    case kind::eventRecord:
        if (findMember(eventNames, key) == 0) return {kind::text, &static_cast<gameEvent*>(at)->Name};
        break;
    default:
        break;
    }
    return {};
}

// A repeated list is read over the earlier one: the positions it already has are
// decoded again in place, later ones are added.
template <class T> T& element(std::vector<T>& list, std::size_t i) {
    if (i == list.size()) list.emplace_back();
    return list[i];
}

// Boost's own number conversion can be a unit off in the last place, which would
// show in the snapshot's shortest-form numbers; the text is converted again with
// correct rounding. Values too small for a double read as zero; too large fails.
bool readFloating(std::string_view text, double approx, double& out) {
    const char* const last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), last, out);
    if (ec == std::errc::result_out_of_range) {
        if (std::fabs(approx) >= 1) return false;
        out = text.front() == '-' ? -0.0 : 0.0;
        return true;
    }
    return ec == std::errc{} && ptr == last && std::isfinite(out);
}

// Events of boost::json::basic_parser, read straight into the records.
class handler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    explicit handler(game& out) : root_{kind::gameRecord, &out} {}

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code& ec) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        const target t = next();
        switch (t.k) {
        case kind::skip: skipDepth_ = 1; return true;
        case kind::activeSlot: {
            auto& active = *static_cast<std::optional<activePlayer>*>(t.at);
            if (!active) active.emplace();
            return open({kind::activeRecord, &*active}, ec);
        }
        case kind::gameRecord:
        case kind::dataRecord:
        case kind::eventsRecord:
        case kind::playerRecord:
        case kind::itemRecord:
        case kind::eventRecord: return open(t, ec);
        default: return wrongKind(ec);
        }
    }

    bool on_object_end(std::size_t, bj::error_code&) {
        if (skipDepth_ > 0) {
            --skipDepth_;
            return true;
        }
        --depth_;
        return true;
    }

    bool on_array_begin(bj::error_code& ec) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        const target t = next();
        switch (t.k) {
        case kind::skip: skipDepth_ = 1; return true;
        case kind::playerList:
        case kind::itemList:
        case kind::eventList: return open(t, ec);
        default: return wrongKind(ec);
        }
    }

    bool on_array_end(std::size_t, bj::error_code&) {
        if (skipDepth_ > 0) {
            --skipDepth_;
            return true;
        }
        const frame& f = frames_[--depth_];
        // The later of two lists sets the length.
        switch (f.k) {
        case kind::playerList: static_cast<std::vector<gamePlayer>*>(f.at)->resize(f.index); break;
        case kind::itemList: static_cast<std::vector<gameItem>*>(f.at)->resize(f.index); break;
        case kind::eventList: static_cast<std::vector<gameEvent>*>(f.at)->resize(f.index); break;
        default: break;
        }
        return true;
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (skipDepth_ == 0) key_.append(s.data(), s.size());
        return true;
    }

    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if (skipDepth_ > 0) return true;
        std::string_view k(s.data(), s.size());
        if (!key_.empty()) {
            key_.append(k);
            k = key_;
        }
        const frame& f = frames_[depth_ - 1];
        pending_ = member(f.k, f.at, k);
        key_.clear();
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
        if (skipDepth_ > 0) return true;
        return appendText(s, ec);
    }

    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        if (skipDepth_ > 0) return true;
        if (!appendText(s, ec)) return false;
        if (text_ != nullptr) repairUtf8(*text_);
        inText_ = false;
        text_ = nullptr;
        return true;
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        if (skipDepth_ > 0) return true;
        if (!inNumber_) {
            inNumber_ = true;
            numberTarget_ = next();
        }
        number_.append(s.data(), s.size());
        return true;
    }

    bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
        if (skipDepth_ > 0) return true;
        const target t = takeNumberTarget();
        number_.clear();
        switch (t.k) {
        case kind::skip: return true;
        case kind::integer: *static_cast<std::int64_t*>(t.at) = v; return true;
        case kind::floating: *static_cast<double*>(t.at) = static_cast<double>(v); return true;
        default: return wrongKind(ec);
        }
    }

    // Only for integers above the signed 64-bit range.
    bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code& ec) {
        if (skipDepth_ > 0) return true;
        const target t = takeNumberTarget();
        number_.clear();
        switch (t.k) {
        case kind::skip: return true;
        case kind::integer:
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return wrongKind(ec);
            *static_cast<std::int64_t*>(t.at) = static_cast<std::int64_t>(v);
            return true;
        case kind::floating: *static_cast<double*>(t.at) = static_cast<double>(v); return true;
        default: return wrongKind(ec);
        }
    }

    // Every number with a fraction or an exponent, and integers beyond 64 bits.
    bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
        if (skipDepth_ > 0) return true;
        const target t = takeNumberTarget();
        switch (t.k) {
        case kind::skip: break;
        case kind::floating: {
            std::string_view text(s.data(), s.size());
            if (!number_.empty()) {
                number_.append(text);
                text = number_;
            }
            if (!readFloating(text, approx, *static_cast<double*>(t.at))) return wrongKind(ec);
            break;
        }
        default: return wrongKind(ec);
        }
        number_.clear();
        return true;
    }

    bool on_bool(bool, bj::error_code& ec) {
        if (skipDepth_ > 0) return true;
        return next().k == kind::skip || wrongKind(ec);
    }

    bool on_null(bj::error_code&) {
        if (skipDepth_ > 0) return true;
        const target t = next();
        switch (t.k) {
        case kind::activeSlot: static_cast<std::optional<activePlayer>*>(t.at)->reset(); break;
        case kind::playerList: static_cast<std::vector<gamePlayer>*>(t.at)->clear(); break;
        case kind::itemList: static_cast<std::vector<gameItem>*>(t.at)->clear(); break;
        case kind::eventList: static_cast<std::vector<gameEvent>*>(t.at)->clear(); break;
        default: break;  // texts, numbers and records keep what they hold
        }
        return true;
    }

    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // The place for the value that starts now: the root, the member named by the
    // last key, or the next element of a list.
    target next() {
        if (depth_ == 0) return root_;
        frame& f = frames_[depth_ - 1];
        switch (f.k) {
        case kind::playerList:
            return {kind::playerRecord, &element(*static_cast<std::vector<gamePlayer>*>(f.at), f.index++)};
        case kind::itemList:
            return {kind::itemRecord, &element(*static_cast<std::vector<gameItem>*>(f.at), f.index++)};
        case kind::eventList:
            return {kind::eventRecord, &element(*static_cast<std::vector<gameEvent>*>(f.at), f.index++)};
        default: return pending_;
        }
    }

    // on_double still needs the pieces in number_; the integer events clear them.
    target takeNumberTarget() {
        if (!inNumber_) return next();
        inNumber_ = false;
        return numberTarget_;
    }

    bool appendText(bj::string_view s, bj::error_code& ec) {
        if (!inText_) {
            inText_ = true;
            const target t = next();
            if (t.k == kind::text) {
                text_ = static_cast<std::string*>(t.at);
                text_->clear();  // a repeated member takes the later text
            } else if (t.k != kind::skip) {
                return wrongKind(ec);
            }
        }
        if (text_ != nullptr) text_->append(s.data(), s.size());
        return true;
    }

    bool open(target t, bj::error_code& ec) {
        if (depth_ == frames_.size()) return wrongKind(ec);  // unreachable: records nest five deep
        frames_[depth_++] = {t.k, t.at, 0};
        return true;
    }

    static bool wrongKind(bj::error_code& ec) {
        ec = bj::error::syntax;
        return false;
    }

    target root_;
    std::array<frame, 8> frames_{};
    std::size_t depth_ = 0;
    std::size_t skipDepth_ = 0;  // open containers inside a skipped value
    target pending_;             // set by each key of a record being read
    std::string key_;            // a key delivered in pieces
    bool inText_ = false;
    std::string* text_ = nullptr;
    bool inNumber_ = false;
    target numberTarget_;
    std::string number_;         // a number delivered in pieces
};

}  // namespace

std::error_code decodeGame(std::string_view bytes, game& out) {
    out = game{};
    bj::parse_options options;
    options.max_depth = maxDepth;
    // Invalid bytes in text are replaced with U+FFFD by the handler, not refused.
    options.allow_invalid_utf8 = true;
    try {
        bj::basic_parser<handler> parser(options, out);
        bj::error_code ec;
        const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
        // write_some stops after the first value and the white space after it, so
        // anything left over is trailing content.
        if (ec || !parser.done() || used != bytes.size()) return errGameDataUnavailable;
    } catch (const std::bad_alloc&) {
        return errGameDataUnavailable;
    }
    return {};
}

}  // namespace velmorra::game
