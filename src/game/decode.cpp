#include "game/decode.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "game/json_number.hpp"
#include "game/json_reader.hpp"
#include "game/name_fold.hpp"
#include "game/status.hpp"

namespace velmorra::game {
namespace {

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
    // is three), so only keys within that length range, whose first byte is the same
    // letter or not ASCII, need the slower comparison.
    if (key.empty()) return noMember;
    const auto first = static_cast<unsigned char>(key.front());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (key.size() >= names[i].size() && key.size() <= 3 * names[i].size() &&
            ((first | 0x20) == (names[i].front() | 0x20) || first >= 0x80) && foldEquals(key, names[i]))
            return i;
    return noMember;
}

// Walks the document into the records. The records nest five deep, so the walk
// recurses at most that far; everything else goes through the reader's skip.
// `depth` is the number of containers open around the value being read.
class decoder {
public:
    explicit decoder(std::string_view bytes) : in_(bytes) {}

    bool document(game& g) {
        return object(0, [&](std::string_view k, std::size_t d) { return gameMember(g, k, d); }) && in_.atEnd();
    }

private:
    // An object whose members `member` reads; null leaves the record as it is.
    template <class F> bool object(std::size_t depth, F&& member) {
        char c = in_.peek();
        if (c == 'n') return in_.literal("null");
        if (c != '{') return false;
        in_.take();
        ++depth;
        c = in_.peek();
        if (c == '}') {
            in_.take();
            return true;
        }
        for (;;) {
            std::string_view k;
            if (c != '"' || !in_.key(k) || !member(k, depth)) return false;
            c = in_.peek();
            if (c != ',') {
                if (c != '}') return false;
                in_.take();
                return true;
            }
            in_.take();
            c = in_.peek();
        }
    }

    // A list read over the one already there: positions it has are decoded again
    // in place, later ones added, and the later list's length kept. Null empties it.
    template <class T, class F> bool list(std::vector<T>& out, std::size_t depth, F&& element) {
        char c = in_.peek();
        if (c == 'n') {
            out.clear();
            return in_.literal("null");
        }
        if (c != '[') return false;
        in_.take();
        ++depth;
        std::size_t n = 0;
        if (in_.peek() == ']') {
            in_.take();
            out.clear();
            return true;
        }
        for (;;) {
            if (n == out.size()) out.emplace_back();
            if (!element(out[n++], depth)) return false;
            c = in_.peek();
            if (c != ',') {
                if (c != ']') return false;
                in_.take();
                break;
            }
            in_.take();
        }
        out.resize(n);
        return true;
    }

    bool text(std::string& out) {
        const char c = in_.peek();
        if (c == 'n') return in_.literal("null");
        return c == '"' && in_.text(out);
    }

    bool integer(std::int64_t& out) {
        const char c = in_.peek();
        if (c == 'n') return in_.literal("null");
        std::string_view token;
        return (c == '-' || (c >= '0' && c <= '9')) && in_.number(token) && integerFromToken(token, out);
    }

    bool floating(double& out) {
        const char c = in_.peek();
        if (c == 'n') return in_.literal("null");
        std::string_view token;
        return (c == '-' || (c >= '0' && c <= '9')) && in_.number(token) && floatingFromToken(token, out);
    }

    bool gameMember(game& g, std::string_view k, std::size_t depth) {
        switch (findMember(gameNames, k)) {
        case 0: return active(g.Active, depth);
        case 1: return list(g.Players, depth, [&](gamePlayer& p, std::size_t d) { return player(p, d); });
        case 2:
            return object(depth, [&](std::string_view m, std::size_t d) {
                switch (findMember(dataNames, m)) {
                case 0: return integer(g.Data.Map);
                case 1: return floating(g.Data.Time);
                default: return in_.skip(d);
                }
            });
        case 3:
            return object(depth, [&](std::string_view m, std::size_t d) {
                if (findMember(eventsNames, m) != 0) return in_.skip(d);
                return list(g.Events.Events, d, [&](gameEvent& e, std::size_t ed) {
                    return object(ed, [&](std::string_view n, std::size_t nd) {
                        return findMember(eventNames, n) == 0 ? text(e.Name) : in_.skip(nd);
                    });
                });
            });
        default: return in_.skip(depth);
        }
    }

    // Null makes the player absent; an object fills it, over an earlier one.
    bool active(std::optional<activePlayer>& slot, std::size_t depth) {
        const char c = in_.peek();
        if (c == 'n') {
            slot.reset();
            return in_.literal("null");
        }
        if (c != '{') return false;
        activePlayer& a = slot ? *slot : slot.emplace();
        return object(depth, [&](std::string_view k, std::size_t d) {
            switch (findMember(activeNames, k)) {
            case 0: return text(a.RiotID);
            case 1: return text(a.Name);
            case 2: return floating(a.Gold);
            default: return in_.skip(d);
            }
        });
    }

    bool player(gamePlayer& p, std::size_t depth) {
        return object(depth, [&](std::string_view k, std::size_t d) {
            switch (findMember(playerNames, k)) {
            case 0: return text(p.RiotID);
            case 1: return text(p.Name);
            case 2: return text(p.Champion);
            case 3: return text(p.RawChampion);
            case 4: return text(p.Team);
            case 5: return text(p.Position);
            case 6: return list(p.Items, d, [&](gameItem& it, std::size_t id) { return item(it, id); });
            default: return in_.skip(d);
            }
        });
    }

    bool item(gameItem& it, std::size_t depth) {
        return object(depth, [&](std::string_view k, std::size_t d) {
            switch (findMember(itemNames, k)) {
            case 0: return integer(it.ID);
            case 1: return integer(it.Slot);
            case 2: return integer(it.Count);
            default: return in_.skip(d);
            }
        });
    }

    jsonReader in_;
};

}  // namespace

std::error_code decodeGame(std::string_view bytes, game& out) {
    out = game{};
    try {
        decoder d(bytes);
        if (!d.document(out)) return errGameDataUnavailable;
    } catch (const std::bad_alloc&) {
        return errGameDataUnavailable;
    }
    return {};
}

}  // namespace velmorra::game
