#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Input records: the part of the game's live document the helper reads. They hold
// player identities and never leave the helper; only the snapshot below does.
namespace velmorra::game {

struct identity {
    std::string RiotID;  // riotId
    std::string Name;    // summonerName
};

// The player at this computer.
struct activePlayer : identity {
    double Gold = 0;  // currentGold
};

struct gameItem {
    std::int64_t ID = 0;     // itemID
    std::int64_t Slot = 0;   // slot
    std::int64_t Count = 0;  // count
};

// The identity members sit at the same level as the player's own, as in the document.
struct gamePlayer : identity {
    std::string Champion;          // championName
    std::string RawChampion;       // rawChampionName
    std::string Team;              // team
    std::string Position;          // position
    std::vector<gameItem> Items;   // items
};

struct gameData {
    std::int64_t Map = 0;  // mapNumber
    double Time = 0;       // gameTime
};

struct gameEvent {
    std::string Name;  // EventName
};

struct gameEvents {
    std::vector<gameEvent> Events;  // Events
};

struct game {
    std::optional<activePlayer> Active;  // activePlayer; absent when missing or null
    std::vector<gamePlayer> Players;     // allPlayers
    gameData Data;                       // gameData
    gameEvents Events;                   // events
};

// How a player is recognised: the Riot ID, or the summoner name for older documents.
inline std::string_view key(const identity& who) {
    return who.RiotID.empty() ? std::string_view(who.Name) : std::string_view(who.RiotID);
}

// Output records: the name-free snapshot, the only game data that leaves the helper.
struct item {
    std::string ID;           // id: the item number in decimal
    std::int64_t Slot = 0;    // slot: 0 to 5
    std::int64_t Count = 0;   // count: 1 to 10
};

struct player {
    bool Self = false;          // self
    std::string Team;           // team: "ally" or "enemy"
    std::string Champion;       // champion
    std::string Position;       // position
    std::vector<item> Items;    // items
};

struct snapshot {
    double Time = 0;               // gameTime
    std::int64_t Map = 0;          // map
    double Gold = 0;               // gold
    std::vector<player> Players;   // players
};

}  // namespace velmorra::game
