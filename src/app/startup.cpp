#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/console.hpp"
#include "app/diagnostic.hpp"
#include "app/platform.hpp"
#include "bridge/gate.hpp"
#include "bridge/origins.hpp"
#include "bridge/server.hpp"
#include "build_config.hpp"
#include "game/status.hpp"

namespace velmorra::app {
namespace {

void say(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int start(const startOptions& options) {
    prepareConsole();
    if (options.diagnose) {
        say(stdout, json::indented(diagnostic(game::status::notChecked)) + "\n");
        return 0;
    }

    // One thread serves everything: requests interleave at their awaits, so a slow
    // game read never holds up another connection.
    boost::asio::io_context io(1);
    boost::system::error_code ec;
    auto acceptor = bridge::openListener(io.get_executor(), bridge::listenPort, ec);
    if (ec) {
        // The port is the single-instance lock: whoever holds it, we do not start.
        say(stdout, portBusyText);
        waitForEnter();
        return 0;
    }
    // The testbed sends a developer to the site under development; the helper to the website.
    const std::string website =
        options.developmentOrigin.empty() ? std::string(bridge::mainOrigin) : options.developmentOrigin;
    say(stdout, bannerText(VELMORRA_VERSION, website));
    openBrowser(website);

    std::error_code clientError;
    auto client = game::makeGameClient(io.get_executor(), options.game, clientError);
    if (clientError) {
        say(stderr, certificateInvalidText);
        return 2;
    }
    bridge::sessionTable sessionTable;
    std::mutex sessionMutex;
    game::snapshotSource fetchSnapshot = [client] { return game::readGame(client); };
    auto onRequest = bridge::bridge(sessionTable, sessionMutex, std::move(fetchSnapshot),
                                    bridge::bridgeOptions{.random = fillSecureRandom,
                                                          .developmentOrigin = options.developmentOrigin});

    boost::asio::co_spawn(io, bridge::serve(acceptor, options.server, std::move(onRequest)),
                          [](std::exception_ptr failure, boost::system::error_code result) {
                              // Closed on purpose: end silently once the open connections finish.
                              if (!failure && result == boost::asio::error::operation_aborted) return;
                              // The listener is gone and accepts no one, so new pages would hang.
                              // End now, without waiting for kept-alive connections or game
                              // reads: there is nothing to save.
                              say(stdout, serviceStoppedText);
                              std::_Exit(0);
                          });
    io.run();
    return 0;
}

}  // namespace velmorra::app
