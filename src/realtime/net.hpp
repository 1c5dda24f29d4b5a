// Asio and Beast names used by the realtime folder's network code. Private:
// no public header of any folder includes this.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "realtime/tls_stream.hpp"

namespace kestrova::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = tcp::socket;

// The hub's limits.
inline constexpr std::size_t MaxMessageSize = 51200;
inline constexpr std::size_t MaxQueuedFrames = 256;
inline constexpr auto WriteWait = std::chrono::seconds(10);
inline constexpr auto PongWait = std::chrono::seconds(60);
inline constexpr auto PingPeriod = std::chrono::seconds(54);
// The HTTP side's limit on a request body.
inline constexpr std::uint64_t MaxBodySize = 31457280;

inline tcp::socket& LowestLayer(PlainStream& s) { return s; }

}  // namespace kestrova::realtime
