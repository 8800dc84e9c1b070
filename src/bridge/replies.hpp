#pragma once
#include <string>
#include <string_view>

#include "bridge/http.hpp"

// The few reply shapes of the loopback service, so that no route builds one by hand.
namespace velmorra::bridge {

// A reply carrying the headers every handled request gets, refusals included.
response replyWithFixedHeaders();

// Plain-text refusal: the message and one line feed.
void setError(response& res, http::status status, std::string_view message);
// 200 with a JSON text (the caller's text, a line feed is added).
void setJson(response& res, std::string json);
// 200 with an HTML page.
void setPage(response& res, std::string html);

}  // namespace velmorra::bridge
