/*
 * Turns a snapshot into JSON text through json::writer, which places the commas and colons, so the
 * calls here only have to follow the nesting. Every key is followed by exactly one value and every
 * begin by its matching end; a missed one would misplace later separators.
 */
#include "game/snapshot_json.hpp"

namespace velmorra::game {

void writeSnapshot(json::writer& w, const snapshot& s) {
    w.beginObject();
    w.key("gameTime");
    w.number(s.Time);
    w.key("map");
    w.integer(s.Map);
    w.key("gold");
    w.number(s.Gold);
    w.key("players");
    // Begun even when there are no players, which gives [] and not null.
    w.beginArray();
    for (const player& p : s.Players) {
        w.beginObject();
        w.key("self");
        w.boolean(p.Self);
        w.key("team");
        w.string(p.Team);
        w.key("champion");
        w.string(p.Champion);
        w.key("position");
        w.string(p.Position);
        w.key("items");
        w.beginArray();
        for (const item& it : p.Items) {
            w.beginObject();
            w.key("id");
            w.string(it.ID);
            w.key("slot");
            w.integer(it.Slot);
            w.key("count");
            w.integer(it.Count);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

std::string encodeSnapshot(const snapshot& s) {
    std::string out;
    json::writer w(out);
    writeSnapshot(w, s);
    return out;
}

}  // namespace velmorra::game
