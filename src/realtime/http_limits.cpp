/*
 * Sets the parser's limits and turns a doubtful header or a failed read into a refusal, where
 * status 0 means there is nothing to answer.
 */
#include "realtime/http_limits.hpp"

#include "support/text.hpp"

namespace kestrova::realtime {

void LimitRequestParser(RequestParser& parser) {
  parser.header_limit(MaxHeaderBytes);
  parser.body_limit(MaxBodySize);
}

Refusal CheckRequestHeader(const http::request_header<>& header) {
  constexpr Refusal bad{400, "400 Bad Request"};
  auto encodings = header.equal_range(http::field::transfer_encoding);
  int count = 0;
  for (auto it = encodings.first; it != encodings.second; ++it) {
    ++count;
    std::string_view value(it->value().data(), it->value().size());
    // A second Transfer-Encoding field is refused even if it says "chunked", and so is a list such
    // as "gzip, chunked".
    if (count > 1 || !support::EqualFold(support::TrimBlanks(value), "chunked")) return bad;
  }
  if (count > 0 && header.count(http::field::content_length) > 0) return bad;
  return {};
}

Refusal RefuseUnreadable(const error_code& ec, bool gotSome) {
  if (!gotSome || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
    return {};
  }
  // Must precede the category test below: these errors share Beast's HTTP category and would
  // otherwise be answered with 400.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return {431, "431 Request Header Fields Too Large"};
  }
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
    return {400, "400 Bad Request"};
  }
  return {};
}

}  // namespace kestrova::realtime
