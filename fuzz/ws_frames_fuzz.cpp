// What a WebSocket client sends, through the frame reader, and what it
// asks in its opening handshake, through the handshake's answer.
//
// Input: byte 0 picks the mode (high bit set: handshake) and, for frames,
// the reader's message limit; byte 1 the pieces the bytes arrive in; the
// rest is what the client sent.
//
// Frames: the reader must hand out the same events however the bytes are
// split, every event must be one the connection can act on (text is UTF-8
// within the limit, pings fit a pong, close codes are valid), and once it
// has failed it stays failed. Handshake: an accepted request gets the 101
// answer with the key's accept value, a refused one a complete 4xx answer
// and a reason.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "realtime/net.hpp"
#include "realtime/ws_protocol.hpp"
#include "support/text.hpp"

namespace {

namespace ws = kestrova::realtime::ws;
using kestrova::fuzz::Pieces;
using Event = ws::FrameReader::Event;
using Kind = ws::FrameReader::Kind;

// The limits worth crossing: none at all, the control-frame sizes, the
// 16-bit length boundary and the hub's own.
constexpr std::size_t limits[] = {0,   1,   2,     125,   126,
                                  127, 128, 65535, 65536, kestrova::realtime::MaxMessageSize};

// UTF-8 as RFC 3629 defines it, byte by byte: the reference the reader's
// word-at-a-time check must agree with.
bool utf8ByTable(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c == 0xE0)
      n = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      n = 2;
    else if (c == 0xED)
      n = 2, hi = 0x9F;
    else if (c == 0xF0)
      n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      n = 3;
    else if (c == 0xF4)
      n = 3, hi = 0x8F;
    else
      return false;
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

bool validCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

void checkEvent(const Event& ev, std::size_t limit) {
  switch (ev.kind) {
    case Kind::Text:
      KT_FUZZ_CHECK(ev.data.size() <= limit, "text message over the limit");
      KT_FUZZ_CHECK(utf8ByTable(ev.data), "text message is not UTF-8");
      break;
    case Kind::Binary:
      KT_FUZZ_CHECK(ev.data.empty(), "binary messages are dropped, not handed out");
      break;
    case Kind::Ping:
      KT_FUZZ_CHECK(ev.data.size() <= 125, "a ping payload must fit a pong");
      break;
    case Kind::Pong:
      break;
    case Kind::Close:
      if (ev.code == 0) {
        KT_FUZZ_CHECK(ev.data.empty(), "close without a code carries a reason");
      } else {
        KT_FUZZ_CHECK(validCloseCode(ev.code), std::to_string(ev.code));
        KT_FUZZ_CHECK(ev.data.size() <= 123, "close reason too long");
        KT_FUZZ_CHECK(utf8ByTable(ev.data), "close reason is not UTF-8");
      }
      break;
    case Kind::Fail:
      KT_FUZZ_CHECK(ev.code == ws::CloseProtocolError || ev.code == ws::CloseInvalidData ||
                        ev.code == ws::CloseTooBig,
                    std::to_string(ev.code));
      break;
    case Kind::NeedMore:
      KT_FUZZ_CHECK(false, "NeedMore is not an event");
  }
}

bool sameEvent(const Event& a, const Event& b) {
  return a.kind == b.kind && a.data == b.data && a.code == b.code;
}

// Every event the reader hands out for bytes delivered in pieces.
std::vector<Event> readFrames(std::size_t limit, std::string_view bytes, Pieces pieces) {
  ws::FrameReader reader(limit);
  std::vector<Event> events;
  std::size_t offset = 0;
  for (;;) {
    for (Event ev = reader.Next(); ev.kind != Kind::NeedMore; ev = reader.Next()) {
      checkEvent(ev, limit);
      events.push_back(ev);
      if (ev.kind == Kind::Fail) {
        // A failed reader ignores whatever still comes.
        static constexpr char pingFrame[] = "\x89\x80\x00\x00\x00\x00";
        reader.Append(pingFrame, sizeof pingFrame - 1);
        for (int i = 0; i < 2; ++i) {
          Event again = reader.Next();
          KT_FUZZ_CHECK(again.kind == Kind::Fail && again.code == ev.code,
                        "a failed reader recovered");
        }
        return events;
      }
    }
    if (offset == bytes.size()) return events;
    std::size_t n = std::min(pieces.Next(), bytes.size() - offset);
    reader.Append(bytes.data() + offset, n);
    offset += n;
  }
}

void fuzzFrames(std::size_t limit, std::uint8_t split, std::string_view bytes) {
  KT_FUZZ_CHECK(ws::IsValidUtf8(bytes) == utf8ByTable(bytes),
                "IsValidUtf8 disagrees with the table");
  auto whole = readFrames(limit, bytes, Pieces(0, 1));
  auto split_ = readFrames(limit, bytes, Pieces(split, 1));
  KT_FUZZ_CHECK(whole.size() == split_.size(), "event count depends on how the bytes arrived");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    KT_FUZZ_CHECK(sameEvent(whole[i], split_[i]), "event depends on how the bytes arrived");
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The version field came later; the target builds with and without it.
template <class R>
void setVersion(R& req, unsigned version) {
  if constexpr (requires { req.version; }) req.version = version;
}

// The request line and header lines as a connection's parser would hand
// them over.
void fuzzHandshake(std::string_view text) {
  ws::HandshakeRequest req;
  auto eol = text.find('\n');
  std::string_view line = trimmed(text.substr(0, eol));
  req.method = line.substr(0, line.find(' '));
  setVersion(req, line.ends_with("HTTP/1.0") ? 10u : 11u);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  while (!rest.empty()) {
    eol = rest.find('\n');
    line = trimmed(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }

  auto answer = ws::AnswerHandshake(req);
  std::string_view response = answer.response;
  if (answer.accepted) {
    KT_FUZZ_CHECK(answer.reason.empty(), answer.reason);
    KT_FUZZ_CHECK(req.method == "GET", "accepted a method other than GET");
    std::string_view key;
    for (const auto& [name, value] : req.headers) {
      if (kestrova::support::EqualFold(name, "Sec-WebSocket-Key")) {
        key = value;
        break;
      }
    }
    auto decoded = kestrova::support::Base64Decode(key);
    KT_FUZZ_CHECK(decoded && decoded->size() == 16, "accepted a key that is not 16 bytes");
    KT_FUZZ_CHECK(response.starts_with("HTTP/1.1 101 Switching Protocols\r\n"), response);
    std::string accept = "\r\nSec-WebSocket-Accept: " + ws::AcceptKey(key) + "\r\n";
    KT_FUZZ_CHECK(response.find(accept) != std::string_view::npos, response);
    KT_FUZZ_CHECK(response.ends_with("\r\n\r\n"), response);
    return;
  }
  KT_FUZZ_CHECK(!answer.reason.empty(), "a refusal without a reason");
  KT_FUZZ_CHECK(response.starts_with("HTTP/1.1 4"), response);
  // The refusal is a whole HTTP response: its body is as long as it says.
  auto headEnd = response.find("\r\n\r\n");
  KT_FUZZ_CHECK(headEnd != std::string_view::npos, response);
  auto lengthAt = response.find("\r\nContent-Length: ");
  KT_FUZZ_CHECK(lengthAt != std::string_view::npos && lengthAt < headEnd, response);
  std::size_t length = 0;
  const char* digits = response.data() + lengthAt + 18;
  std::from_chars(digits, response.data() + headEnd, length);
  KT_FUZZ_CHECK(response.size() - headEnd - 4 == length, response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 0x80) {
    fuzzHandshake(bytes);
  } else {
    fuzzFrames(limits[data[0] % std::size(limits)], data[1], bytes);
  }
  return 0;
}
