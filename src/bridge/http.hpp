#pragma once
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velmorra::bridge {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using response = http::response<http::string_body>;

// The one request handler: a request in, exactly one reply out. It knows nothing
// of sockets or time limits; the server loop owns those.
using handler = std::function<boost::asio::awaitable<response>(const request&)>;

}  // namespace velmorra::bridge
