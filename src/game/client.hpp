#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "game/source.hpp"

// The helper's only contact with the game: HTTPS to the game's live-data service,
// trusting nothing but the game maker's root certificate.
namespace velmorra::game {

struct gameClientSettings {
    std::string caPem;                  // the only trust anchor (PEM text)
    std::string host = "127.0.0.1";     // also the name the certificate must carry
    std::uint16_t port = 2999;
    std::string target = "/liveclientdata/allgamedata";
    std::chrono::milliseconds timeLimit{2500};  // the whole exchange
    std::size_t bodyLimit = 1'000'000;          // decoded bytes
    // A chunk-size line with its extensions, or the last chunk with its trailer: the
    // reply's parser holds each whole before it takes any of it.
    std::size_t chunkLineLimit = 4096;
    std::size_t maxIdle = 2;                    // idle connections kept for reuse
};

// Settings of the shipped helper: the built-in certificate and port 2999.
gameClientSettings defaultGameClientSettings();

class gameClient;

// Built once at start-up and shared by all reads. Fails when no certificate can be
// loaded from settings.caPem.
std::shared_ptr<gameClient> makeGameClient(boost::asio::any_io_executor ex, gameClientSettings settings,
                                           std::error_code& ec);

// One fresh request, decoded and reduced. Safe to run many at once.
boost::asio::awaitable<snapshotResult> readGame(std::shared_ptr<gameClient> client);

}  // namespace velmorra::game
