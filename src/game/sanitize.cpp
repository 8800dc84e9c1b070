#include "game/sanitize.hpp"

#include <algorithm>
#include <charconv>

#include "game/status.hpp"
#include "game/utf8.hpp"

namespace velmorra::game {
namespace {

constexpr std::size_t minPlayers = 2;
constexpr std::size_t maxPlayers = 20;
constexpr std::size_t championLimit = 120;  // code points
constexpr std::size_t positionLimit = 30;   // code points
constexpr std::size_t maxItems = 6;
constexpr std::int64_t firstSlot = 0;
constexpr std::int64_t lastSlot = 5;
constexpr std::int64_t minCount = 1;
constexpr std::int64_t maxCount = 10;

std::string cut(std::string_view text, std::size_t limit) {
    return std::string(text.substr(0, codePointPrefix(text, limit)));
}

std::string decimal(std::int64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::vector<item> keptItems(const std::vector<gameItem>& items) {
    std::vector<item> kept;
    for (const gameItem& it : items) {
        if (kept.size() == maxItems) break;
        // Slots past 5 hold the trinket and other things the website does not show.
        if (it.Slot < firstSlot || it.Slot > lastSlot) continue;
        kept.push_back({decimal(it.ID), it.Slot, std::clamp(it.Count, minCount, maxCount)});
    }
    return kept;
}

}  // namespace

std::error_code sanitize(const game& g, snapshot& out) {
    // A finished game is reported as such whatever else the document holds.
    for (const gameEvent& e : g.Events.Events)
        if (e.Name == "GameEnd") return errGameEnded;

    if (!g.Active || key(*g.Active).empty()) return errGameDataUnavailable;
    const std::vector<gamePlayer>& players = g.Players;
    if (players.size() < minPlayers || players.size() > maxPlayers) return errGameDataUnavailable;

    // The player must be found exactly once: with two matches we cannot tell which
    // side the website should call ours.
    const std::string_view self = key(*g.Active);
    std::size_t selfIndex = players.size();
    for (std::size_t i = 0; i < players.size(); ++i) {
        if (key(players[i]) != self) continue;
        if (selfIndex != players.size()) return errPlayerUnavailable;
        selfIndex = i;
    }
    if (selfIndex == players.size()) return errPlayerUnavailable;

    snapshot s;
    s.Time = g.Data.Time;
    s.Map = g.Data.Map;
    // Also turns negative zero into plain zero.
    s.Gold = g.Active->Gold > 0 ? g.Active->Gold : 0.0;
    s.Players.reserve(players.size());
    const std::string& selfTeam = players[selfIndex].Team;
    for (std::size_t i = 0; i < players.size(); ++i) {
        const gamePlayer& p = players[i];
        player& q = s.Players.emplace_back();
        q.Self = i == selfIndex;
        q.Team = p.Team == selfTeam ? "ally" : "enemy";
        q.Champion = cut(p.RawChampion.empty() ? p.Champion : p.RawChampion, championLimit);
        q.Position = cut(p.Position, positionLimit);
        q.Items = keptItems(p.Items);
    }
    out = std::move(s);
    return {};
}

}  // namespace velmorra::game
