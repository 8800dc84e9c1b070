#include "bridge/endpoints.hpp"

#include <optional>

#include "app/diagnostic.hpp"
#include "bridge/replies.hpp"
#include "game/snapshot_json.hpp"
#include "game/status.hpp"
#include "json/writer.hpp"

namespace velmorra::bridge {
namespace {

std::string tokenOf(const request& req) {
    const auto it = req.find("X-Velmorra-Token");
    return it == req.end() ? std::string() : std::string(it->value());
}

// Refreshes the session's last use and returns its status, or nothing for an
// unknown token. The lock covers only this lookup.
std::optional<std::string> touchSession(const bridgeContext& ctx, const std::string& token) {
    std::lock_guard lock(ctx.sessionMutex);
    const auto it = ctx.table.find(token);
    if (it == ctx.table.end()) return std::nullopt;
    it->second.seen = ctx.options.now();
    return it->second.status;
}

void refuseUnpaired(response& res) { setError(res, http::status::forbidden, "Pair from Velmorra first"); }

}  // namespace

boost::asio::awaitable<void> snapshotEndpoint(const bridgeContext& ctx, const request& req, response& res) {
    const std::string token = tokenOf(req);
    if (!touchSession(ctx, token)) {
        refuseUnpaired(res);
        co_return;
    }
    // No lock across the game read: a slow game must not hold up pairing or other pages.
    const game::snapshotResult result = co_await ctx.fetchSnapshot();
    const std::string_view status = result.failure ? game::category(result.failure) : game::status::daze;
    {
        std::lock_guard lock(ctx.sessionMutex);
        // The session may have been swept meanwhile; then there is nothing to record.
        if (const auto it = ctx.table.find(token); it != ctx.table.end()) it->second.status = status;
    }
    std::string body;
    json::writer w(body);
    w.beginObject();
    if (!result.failure) {
        w.key("data");
        game::writeSnapshot(w, result.value);
        w.key("status");
        w.string(game::status::daze);
    } else {
        w.key("status");
        w.string(status == game::status::certificateError ? game::status::certificateError : game::status::waiting);
    }
    w.endObject();
    setJson(res, std::move(body));
}

void diagnosticsEndpoint(const bridgeContext& ctx, const request& req, response& res) {
    const auto status = touchSession(ctx, tokenOf(req));
    if (!status) {
        refuseUnpaired(res);
        return;
    }
    setJson(res, json::compact(app::diagnostic(*status)));
}

}  // namespace velmorra::bridge
