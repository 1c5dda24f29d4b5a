/*
 * Turns WebSocket bytes into events and back, and decides whether a request may upgrade.
 * AnswerHandshake runs its checks in order, and the first one that fails picks the refusal. After
 * that, bytes put in by Append wait in in_ from pos_ onward, and Next parses frames there until
 * one yields an event or more input is needed. Fragments gather in message_ across calls, while
 * control frames between them are handed out at once. A broken rule ends in fail, which drops both
 * buffers for good.
 */
#include "realtime/ws_protocol.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "support/text.hpp"

namespace kestrova::realtime::ws {

// Uses the shortest length form that fits: up to 125 in the second byte itself, up to 65535 as 126
// and two bytes, beyond that as 127 and eight. A payload of 300 bytes gives 126, 0x01, 0x2C.
std::size_t EncodeHeader(Opcode op, std::size_t payloadSize, std::uint8_t (&out)[MaxHeaderSize]) {
  // The top bit marks the frame as final, so Text becomes 0x81.
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (payloadSize < 126) {
    out[1] = static_cast<std::uint8_t>(payloadSize);
    return 2;
  }
  if (payloadSize <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payloadSize >> 8);
    out[3] = static_cast<std::uint8_t>(payloadSize);
    return 4;
  }
  out[1] = 127;
  auto size = static_cast<std::uint64_t>(payloadSize);
  // Most significant byte first: the shift falls from 56 to 0.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  return 10;
}

std::string EncodeFrame(Opcode op, std::string_view payload) {
  std::uint8_t header[MaxHeaderSize];
  auto n = EncodeHeader(op, payload.size(), header);
  std::string frame(reinterpret_cast<const char*>(header), n);
  frame.append(payload);
  return frame;
}

// Code 1000 becomes the bytes 0x03 0xE8. A control frame carries at most 125 bytes, so callers
// must keep the reason within 123; its length is not checked here.
std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return payload;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII are the common case; take eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A set top bit means some byte is not ASCII. p stays at the start of the word, and the code
      // below steps up to that byte.
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    // The loop above may stop exactly at the end, where *p must not be read.
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    // The smallest value that needs this many bytes. 0xC0 0x80 decodes to 0, below 0x80, and is
    // refused as overlong.
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte, or 0xF8 and above.
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each byte adds six bits: 0xE2 0x82 0xAC goes from 2 to 130 to 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    p += extra + 1;
  }
  return true;
}

namespace {

constexpr std::string_view notWebSocket =
    "websocket: the client is not using the websocket protocol: ";

// Whether any of the named headers lists token (comma-separated, any case).
bool headerHasToken(const HandshakeRequest& req, std::string_view name, std::string_view token) {
  // A repeated header counts as one list, so the search goes on past a line without the token.
  for (const auto& [key, value] : req.headers) {
    if (!support::EqualFold(key, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (support::EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view firstHeader(const HandshakeRequest& req, std::string_view name) {
  for (const auto& [key, value] : req.headers) {
    if (support::EqualFold(key, name)) return value;
  }
  return {};
}

// The client sees only the status text; the detailed reason goes to the caller alone.
HandshakeAnswer refuse(int status, std::string_view statusText, std::string reason) {
  HandshakeAnswer answer;
  std::string body = fmt::format("{}\n", statusText);
  answer.response = fmt::format(
      "HTTP/1.1 {} {}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Sec-Websocket-Version: 13\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n{}",
      status, statusText, body.size(), body);
  answer.reason = std::move(reason);
  return answer;
}

}  // namespace

// The key is hashed as the text received, not decoded. SHA-1 gives 20 bytes, which makes 28 Base64
// characters.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input.append(guid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return support::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

HandshakeAnswer AnswerHandshake(const HandshakeRequest& req) {
  // An upgrade is defined for HTTP/1.1 only, and a request without Host
  // cannot be told apart from one meant for another site.
  if (req.version < 11) {
    return refuse(400, "Bad Request", "websocket: the upgrade needs HTTP/1.1 or later");
  }
  if (std::none_of(req.headers.begin(), req.headers.end(),
                   [](const auto& h) { return support::EqualFold(h.first, "Host"); })) {
    return refuse(400, "Bad Request", "websocket: the upgrade request has no Host header");
  }
  if (!headerHasToken(req, "Connection", "upgrade")) {
    return refuse(400, "Bad Request",
                  std::string(notWebSocket) + "'upgrade' token not found in 'Connection' header");
  }
  if (!headerHasToken(req, "Upgrade", "websocket")) {
    return refuse(400, "Bad Request",
                  std::string(notWebSocket) + "'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") {
    return refuse(405, "Method Not Allowed",
                  std::string(notWebSocket) + "request method is not GET");
  }
  if (!headerHasToken(req, "Sec-Websocket-Version", "13")) {
    return refuse(400, "Bad Request",
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // If the key header is repeated, the first one is checked and answered.
  auto key = firstHeader(req, "Sec-Websocket-Key");
  auto decoded = support::Base64Decode(key);
  if (key.empty() || !decoded || decoded->size() != 16) {
    return refuse(
        400, "Bad Request",
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
        "value of 16-byte in length");
  }
  HandshakeAnswer answer;
  answer.accepted = true;
  answer.response = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n"
      "\r\n",
      AcceptKey(key));
  return answer;
}

FrameReader::Event FrameReader::fail(std::uint16_t code, std::string why) {
  failed_ = true;
  failCode_ = code;
  std::string().swap(in_);
  std::string().swap(message_);
  pos_ = 0;
  return Event{Kind::Fail, std::move(why), code};
}

// Runs only when Next has to wait for input, so a batch of frames costs one move of the remainder
// instead of one per frame. Pointers into in_ are invalid afterwards.
void FrameReader::compact() {
  if (pos_ >= in_.size()) {
    // Everything was read: an idle connection keeps no buffer.
    std::string().swap(in_);
    pos_ = 0;
  } else if (pos_ > 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
}

namespace {

// Codes such as 1005 and 1006 stand for endings seen locally and may not appear in a frame, so
// they are refused.
bool validCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace

FrameReader::Event FrameReader::Next() {
  if (failed_) return Event{Kind::Fail, {}, failCode_};
  for (;;) {
    std::size_t avail = in_.size() - pos_;
    if (avail < 2) {
      compact();
      return {};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
    bool fin = p[0] & 0x80;
    // These bits belong to extensions, and the handshake answer agrees to none.
    if (p[0] & 0x70) return fail(CloseProtocolError, "reserved bits set");
    auto op = static_cast<Opcode>(p[0] & 0x0F);
    switch (op) {
      case Opcode::Continuation:
      case Opcode::Text:
      case Opcode::Binary:
      case Opcode::Close:
      case Opcode::Ping:
      case Opcode::Pong:
        break;
      default:
        return fail(CloseProtocolError, "unknown opcode");
    }
    bool control = static_cast<std::uint8_t>(op) & 0x8;
    bool masked = p[1] & 0x80;
    std::uint64_t len = p[1] & 0x7F;
    if (control && (!fin || len > 125)) return fail(CloseProtocolError, "bad control frame");
    if (!masked) return fail(CloseProtocolError, "client frame not masked");
    std::size_t header = 2;
    if (len == 126) {
      // Nothing has been consumed, so the next call parses this header again from its first byte.
      if (avail < 4) return compact(), Event{};
      len = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (avail < 10) return compact(), Event{};
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
      if (len >> 63) return fail(CloseProtocolError, "bad length");
    }
    if (!control) {
      if (op == Opcode::Continuation && !inMessage_)
        return fail(CloseProtocolError, "continuation without a message");
      if (op != Opcode::Continuation && inMessage_)
        return fail(CloseProtocolError, "message within a message");
      // With a limit of 1000 and 700 bytes gathered, a fragment of 400 fails because 700 exceeds
      // 600. Testing len first keeps the subtraction from wrapping.
      std::size_t before = op == Opcode::Continuation ? message_.size() : 0;
      // The limit applies as soon as the header says how much will come.
      if (len > maxMessage_ || before > maxMessage_ - len)
        return fail(CloseTooBig, "message too big");
    }
    header += 4;
    // Written as a subtraction so that a huge len cannot overflow a sum.
    if (avail < header || avail - header < len) {
      compact();
      return {};
    }
    const unsigned char* mask = p + header - 4;
    std::string data(reinterpret_cast<const char*>(p + header), static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
    // The frame is consumed before it is interpreted, so the next call starts at the following
    // one.
    pos_ += header + static_cast<std::size_t>(len);

    // Returns without touching message_, so a ping between two fragments leaves the message
    // intact.
    if (control) {
      if (op == Opcode::Ping) return Event{Kind::Ping, std::move(data), 0};
      if (op == Opcode::Pong) return Event{Kind::Pong, {}, 0};
      if (data.size() == 1) return fail(CloseProtocolError, "bad close payload");
      if (data.empty()) return Event{Kind::Close, {}, 0};
      // Without the unsigned casts, a byte like 0xE8 could sign-extend and overwrite the high
      // byte.
      auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                             static_cast<unsigned char>(data[1]));
      if (!validCloseCode(code)) return fail(CloseProtocolError, "bad close code");
      if (!IsValidUtf8(std::string_view(data).substr(2)))
        return fail(CloseInvalidData, "bad close reason");
      return Event{Kind::Close, data.substr(2), code};
    }

    Opcode messageOp = op;
    if (op == Opcode::Continuation) {
      message_.append(data);
      if (!fin) continue;
      data = std::move(message_);
      std::string().swap(message_);
      inMessage_ = false;
      // Continuation frames carry no type; the first fragment's opcode decides.
      messageOp = messageOp_;
    } else if (!fin) {
      inMessage_ = true;
      messageOp_ = op;
      message_ = std::move(data);
      continue;
    }
    if (messageOp == Opcode::Binary) return Event{Kind::Binary, {}, 0};
    // Checked on the whole message, since a character may be split between two fragments.
    if (!IsValidUtf8(data)) return fail(CloseInvalidData, "text is not UTF-8");
    return Event{Kind::Text, std::move(data), 0};
  }
}

}  // namespace kestrova::realtime::ws
