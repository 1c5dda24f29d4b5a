// How a request is read off a connection: the limits that keep a client from
// making the parser throw or the buffer grow without bound, and the checks
// made once the header is in, before any of the body is read.
#pragma once

#include "realtime/net.hpp"

#include <cstdint>
#include <string_view>

namespace kestrova::realtime {

using RequestParser = http::request_parser<http::string_body>;

// Beast stores a header field's name and value in 16-bit lengths and throws
// for 65,534 bytes or more; the whole header is kept well below that.
inline constexpr std::uint32_t MaxHeaderBytes = 32 * 1024;
// The connection's read buffer. A header fits; a body passes through it; a
// chunked trailer, which the header limit does not cover, must fit in it,
// so a trailer field can never reach the size that throws either.
inline constexpr std::size_t MaxReadBuffer = 60 * 1024;

// A fresh parser with the header and body limits set.
void LimitRequestParser(RequestParser& parser);

struct Refusal {
  int status = 0;  // 0: go on
  std::string_view text;  // the plain-text body of the refusal
  explicit operator bool() const { return status != 0; }
};

// Once the header is parsed: refuses what could be read two ways by two
// parsers (a Transfer-Encoding other than a lone "chunked", or one beside a
// Content-Length), so nothing can be smuggled behind a request.
Refusal CheckRequestHeader(const http::request_header<>& header);

// The answer to a read that failed before the header was complete: 431
// for a header over the limit, 400 for anything unparseable; 0 when the
// client simply went away or nothing was sent.
Refusal RefuseUnreadable(const error_code& ec, bool gotSome);

}  // namespace kestrova::realtime
