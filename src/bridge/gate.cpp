/*
 * Answers requests through a chain of checks on target, host, method and origin, where the first
 * failure ends with an error reply. Only a request that passes them all triggers the session sweep
 * and reaches a route. The routes share one context, captured by the returned handler.
 */
#include "bridge/gate.hpp"

#include <memory>

#include "bridge/endpoints.hpp"
#include "bridge/origins.hpp"
#include "bridge/pairing.hpp"
#include "bridge/replies.hpp"
#include "bridge/target.hpp"

namespace velmorra::bridge {
namespace {

std::string_view firstHeader(const request& req, http::field f) {
    const auto it = req.find(f);
    return it == req.end() ? std::string_view() : std::string_view(it->value());
}

// The coroutine owns its share of ctx across awaits but only refers to req, so the caller must
// keep the request alive until the reply is returned.
boost::asio::awaitable<response> handle(std::shared_ptr<const bridgeContext> ctx, const request& req) {
    response res = replyWithFixedHeaders();
    const auto target = parseTarget(req.target());
    if (!target) {
        // The server refuses unreadable targets before they get here.
        setError(res, http::status::bad_request, "Bad Request");
        co_return res;
    }
    const std::string_view host = target->authority.empty() ? firstHeader(req, http::field::host)
                                                            : std::string_view(target->authority);
    // A foreign domain made to resolve to the loopback address still arrives under its own name
    // and stops here.
    if (host != ownHost) {
        setError(res, http::status::forbidden, "Invalid host");
        co_return res;
    }
    if (req.method_string() != "GET") {
        setError(res, http::status::method_not_allowed, "GET only");
        co_return res;
    }
    // Browsers send Origin on cross-origin reads; only the helper's own page may read.
    const std::string_view origin = firstHeader(req, http::field::origin);
    // A missing Origin passes, since browsers omit it on ordinary navigation and same-origin GETs.
    if (!origin.empty() && origin != ownOrigin) {
        setError(res, http::status::forbidden, "Origin denied");
        co_return res;
    }
    sweep(ctx->table, ctx->sessionMutex, ctx->options.now());

    if (target->path == "/connect") {
        connect(*ctx, req, target->query, res);
    } else if (target->path == "/snapshot") {
        co_await snapshotEndpoint(*ctx, req, res);
    } else if (target->path == "/diagnostics") {
        diagnosticsEndpoint(*ctx, req, res);
    } else {
        setError(res, http::status::not_found, std::string("Start the connection from ").append(mainOrigin).append("."));
    }
    co_return res;
}

}  // namespace

handler bridge(sessionTable& table, std::mutex& sessionMutex, game::snapshotSource fetchSnapshot,
               bridgeOptions options) {
    // The context stores references to the table and mutex, so both must outlive the handler and
    // its running coroutines.
    auto ctx = std::make_shared<const bridgeContext>(
        bridgeContext{table, sessionMutex, std::move(fetchSnapshot), std::move(options)});
    return [ctx](const request& req) { return handle(ctx, req); };
}

}  // namespace velmorra::bridge
