// The WebSocket wire protocol on the server side, free of any network code:
// the opening handshake's checks and answers, frame headers for what we
// write (never masked), and an incremental reader of what clients write
// (always masked). Kept apart from the connection so that every rule can be
// checked byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::realtime::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close codes we send.
inline constexpr std::uint16_t CloseNormal = 1000;
inline constexpr std::uint16_t CloseGoingAway = 1001;
inline constexpr std::uint16_t CloseProtocolError = 1002;
inline constexpr std::uint16_t CloseInvalidData = 1007;
inline constexpr std::uint16_t ClosePolicyViolation = 1008;
inline constexpr std::uint16_t CloseTooBig = 1009;

// The longest header of a server frame: 2 bytes, then a 64-bit length.
inline constexpr std::size_t MaxHeaderSize = 10;

// Writes the header of a final, unmasked frame of the given payload size to
// out and returns its length.
std::size_t EncodeHeader(Opcode op, std::size_t payloadSize, std::uint8_t (&out)[MaxHeaderSize]);

// A whole frame: header and payload, for tests and small control frames.
std::string EncodeFrame(Opcode op, std::string_view payload);

// The payload of a close frame: the code, big-endian, then the reason.
std::string ClosePayload(std::uint16_t code, std::string_view reason = {});

bool IsValidUtf8(std::string_view text);

// The opening handshake. The request line and the headers as received (a
// header may occur more than once).
struct HandshakeRequest {
  std::string_view method;
  unsigned version = 11;  // HTTP/1.1 as 11
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

struct HandshakeAnswer {
  bool accepted = false;
  // The whole HTTP response to write: the switch to the WebSocket protocol,
  // or the refusal.
  std::string response;
  // Why the request was refused; empty when accepted.
  std::string reason;
};

HandshakeAnswer AnswerHandshake(const HandshakeRequest& req);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

// Reads client frames from the bytes of a connection, as they come. Holds
// only what it has not handed out yet: once every byte has been read and
// every event taken, it owns no memory.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxMessageSize) : maxMessage_(maxMessageSize) {}

  enum class Kind {
    NeedMore,  // no complete frame buffered
    Text,      // a whole text message, in data
    Binary,    // a whole binary message (its bytes are dropped)
    Ping,      // data: the payload to echo in the pong
    Pong,
    Close,     // code: the peer's code, or 0 when it sent none
    Fail,      // the peer broke the protocol; code: the close code to send
  };
  struct Event {
    Kind kind = Kind::NeedMore;
    std::string data;
    std::uint16_t code = 0;
  };

  void Append(const char* bytes, std::size_t n) { in_.append(bytes, n); }
  // The next event from the buffered bytes. After Fail, the reader is
  // done: it returns Fail again and takes no more bytes into account.
  Event Next();
  bool Buffered() const { return pos_ < in_.size(); }

 private:
  Event fail(std::uint16_t code, std::string why);
  void compact();

  const std::size_t maxMessage_;
  std::string in_;
  std::size_t pos_ = 0;
  // The message being assembled from fragments.
  std::string message_;
  bool inMessage_ = false;
  Opcode messageOp_ = Opcode::Text;
  bool failed_ = false;
  std::uint16_t failCode_ = 0;
};

}  // namespace kestrova::realtime::ws
