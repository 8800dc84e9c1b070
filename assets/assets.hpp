#pragma once
#include <string_view>

// Files of assets/ compiled into the program, byte for byte.
namespace velmorra::assets {
// The pairing page; its one placeholder "__CONFIG__" takes the page's configuration.
extern const std::string_view connectPage;
// The game maker's root certificate (PEM, CR LF lines): the game client's only trust anchor.
extern const std::string_view gameCaCertificate;
}
