// The bytes of an HTTP connection, read the way the server reads them:
// a Beast request parser set up by LimitRequestParser, fed from a read
// buffer bounded by MaxReadBuffer, the header checked once it is in, then
// the body, then the next request on the same connection.
//
// Input: byte 0 picks the sizes of the socket's reads; the rest is the
// stream, where 0xFF n c stands for n * 256 bytes c (see ExpandRuns), so
// that short inputs reach the header and buffer limits.
//
// No exception may leave the reader (Beast throws for a header field of
// 65,534 bytes or more, which the limits must make unreachable), and what
// comes out stays within the limits.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "realtime/http_limits.hpp"
#include "realtime/net.hpp"

namespace {

namespace rt = kestrova::realtime;
namespace http = rt::http;
using kestrova::fuzz::Pieces;
using rt::error_code;

// Past every limit a header or trailer can reach (65,534 bytes for one
// field), twice over.
constexpr std::size_t maxStream = 1 << 17;
// A pipelined stream of tiny requests ends here, so that one input stays fast.
constexpr int maxRequests = 64;

struct Connection {
  std::string_view wire;
  std::size_t offset = 0;
  Pieces reads;
  rt::beast::flat_buffer buffer{rt::MaxReadBuffer};
};

// One read of the socket, sized as Beast's read operations size theirs.
error_code readSome(Connection& c, rt::RequestParser& parser) {
  std::size_t size = c.buffer.size();
  std::size_t room = c.buffer.max_size() - size;
  std::size_t want = std::min<std::size_t>(std::max<std::size_t>(512, c.buffer.capacity() - size),
                                           std::min<std::size_t>(65536, room));
  if (want == 0) return http::error::buffer_overflow;
  if (c.offset == c.wire.size()) {
    // The peer closed its side.
    if (!parser.got_some()) return http::error::end_of_stream;
    error_code ec;
    parser.put_eof(ec);
    return ec;
  }
  std::size_t n = std::min({want, c.reads.Next(), c.wire.size() - c.offset});
  auto space = c.buffer.prepare(n);
  std::memcpy(space.data(), c.wire.data() + c.offset, n);
  c.buffer.commit(n);
  c.offset += n;
  return {};
}

// Parses what is buffered and reads more until done() holds, as Beast's
// read and read_header do.
template <class Done>
error_code readUntil(Connection& c, rt::RequestParser& parser, Done done) {
  while (!done()) {
    if (c.buffer.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (!ec) continue;
      if (ec != http::error::need_more) return ec;
    }
    if (auto ec = readSome(c, parser)) return ec;
  }
  return {};
}

// One request; false when the connection ends after it.
bool readRequest(Connection& c) {
  rt::RequestParser parser;
  rt::LimitRequestParser(parser);
  if (auto ec = readUntil(c, parser, [&] { return parser.is_header_done(); })) {
    (void)rt::RefuseUnreadable(ec, parser.got_some());
    return false;
  }
  const auto& header = parser.get().base();
  if (rt::CheckRequestHeader(header)) return false;
  if (parser.upgrade()) return false;  // the WebSocket side takes the rest of the stream

  parser.eager(true);
  if (auto ec = readUntil(c, parser, [&] { return parser.is_done(); })) {
    (void)rt::RefuseUnreadable(ec, parser.got_some());
    return false;
  }
  auto& msg = parser.get();
  KT_FUZZ_CHECK(msg.body().size() <= rt::MaxBodySize, "body past the limit");
  // The fields as the route handlers get them.
  std::size_t fieldBytes = 0;
  for (const auto& field : msg) fieldBytes += field.name_string().size() + field.value().size();
  KT_FUZZ_CHECK(fieldBytes < rt::MaxHeaderBytes + rt::MaxReadBuffer,
                "fields past the header and trailer limits");
  return msg.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string wire = kestrova::fuzz::ExpandRuns(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), maxStream);
  // Socket reads come in at most 64 KiB, the most Beast asks for at once.
  Connection c{wire, 0, Pieces(data[0], 257)};
  for (int i = 0; i < maxRequests && readRequest(c); ++i) {
  }
  return 0;
}
