#pragma once
#include <string>

#include "game/records.hpp"
#include "json/writer.hpp"

namespace velmorra::game {

// Writes the snapshot as one JSON value, members in record order, lists never null.
void writeSnapshot(json::writer& w, const snapshot& s);
std::string encodeSnapshot(const snapshot& s);

}  // namespace velmorra::game
