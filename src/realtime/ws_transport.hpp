// The one place where a WebSocket connection over a plain socket and one
// over TLS differ. The connection decides what to write and when; its
// transport puts the bytes of its frames on the wire with non-blocking
// calls, and reads what came in into the frame reader.
//
// A plain transport hands a frame's bytes straight to the kernel, so a
// frame is written once the kernel has taken them. A TLS one encrypts a
// record's worth of frame at a time (header included) into the loop's
// ciphertext buffer and sends that; what the kernel does not take it keeps,
// and a frame is written once all of it is encrypted and none of its
// ciphertext is kept. Ciphertext OpenSSL writes while reading (an alert, a
// key update) goes out the same way, even with no frame queued. Private to
// the realtime folder, as net.hpp is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "realtime/io_loop.hpp"
#include "realtime/net.hpp"
#include "realtime/out_queue.hpp"
#include "realtime/ws_protocol.hpp"

namespace kestrova::realtime {

// What one non-blocking send did.
struct SendStep {
  std::size_t handed = 0;  // bytes of frames handed on (to the kernel, or encrypted)
  bool whole = false;      // SendFrame: all of the frame was handed on
  bool noRoom = false;     // the socket had no room: wait until it has
  bool failed = false;     // the connection is over
};

// What one read of the socket brought.
enum class ReadStep {
  Data,     // bytes came in
  Nothing,  // nothing there: wait for readability
  Ended,    // the peer ended its stream behind the bytes read: act on them, then end
  Over,     // the end of stream or an error: the connection ends now
};

template <class Stream>
class Transport;

template <>
class Transport<PlainStream> {
 public:
  static constexpr std::string_view Scheme = "http://";

  explicit Transport(PlainStream&& socket) : socket_(std::move(socket)) {}

  PlainStream& Stream() { return socket_; }
  tcp::socket& Socket() { return socket_; }

  // Holds no bytes of its own: what the kernel took is written.
  static constexpr bool Idle() { return true; }
  // Whether the socket has shown that it has no room now: the kernel took
  // part of a frame.
  bool Full(const OutQueue& out) const { return out.Offset() > 0; }
  // Input is announced by readiness only, and a plain stream ends at once.
  static constexpr bool MayHaveInput() { return false; }
  static constexpr bool Ended() { return false; }

  // A frame that nothing is queued before, with one non-blocking call:
  // the kernel usually takes it whole, and it is never copied or queued.
  SendStep SendFrame(ws::Opcode op, const std::string& payload);
  // The queued frames, as many as one send holds.
  SendStep Send(const OutQueue& out);
  // The queued frames into a send of the loop's turn. Nothing counts as
  // handed on until Sent.
  bool Gather(const OutQueue& out, GatheredSend& send, std::size_t& handed);
  // What became of a gathered send.
  SendStep Sent(GatheredSend& send, int result);
  ReadStep Read(ws::FrameReader& reader);
  // Our close frame is out: the peer answers with its own and hangs up.
  void CloseSent();

 private:
  PlainStream socket_;
};

template <>
class Transport<TLSStream> {
 public:
  static constexpr std::string_view Scheme = "https://";

  explicit Transport(TLSStream&& stream) : stream_(std::move(stream)) {}

  TLSStream& Stream() { return stream_; }
  tcp::socket& Socket() { return stream_.next_layer(); }

  // Whether no ciphertext is kept: a frame is written only once its last
  // ciphertext is with the kernel.
  bool Idle() const { return !stream_.HasUnsent(); }
  // Whether the socket has shown that it has no room now: ciphertext waits.
  bool Full(const OutQueue&) const { return stream_.HasUnsent(); }
  // Bytes may be waiting whose readiness went by, or that more than one
  // read takes: looked for without waiting.
  bool MayHaveInput() const { return stream_.MayHaveInput(); }
  // The peer ended its stream behind the bytes read.
  bool Ended() const { return ended_; }

  // A frame that nothing is queued before, and no ciphertext either: its
  // first record is encrypted and sent, and a frame of one record is
  // usually taken whole, never queued.
  SendStep SendFrame(ws::Opcode op, const std::string& payload);
  // The kept ciphertext, if any; else the next record of the head frame.
  SendStep Send(const OutQueue& out);
  // The head frame's ciphertext, up to MaxGathered of it, into the send's
  // own buffer: the loop's is reused by the next connection before the
  // batch goes out. handed: the bytes of the frame encrypted. A large
  // frame's rest follows through Send. false: the TLS state failed.
  bool Gather(const OutQueue& out, GatheredSend& send, std::size_t& handed);
  SendStep Sent(GatheredSend& send, int result);
  // Decrypts what has arrived into the reader.
  ReadStep Read(ws::FrameReader& reader);
  // A TLS peer is not half-closed: it ends the connection itself.
  void CloseSent() {}

 private:
  static constexpr std::size_t MaxGathered = 64 * 1024;

  // Encrypts the next record's worth of frame, from offset on, onto the
  // loop's ciphertext buffer, and moves offset on; false when the TLS
  // state failed.
  bool encryptChunk(ws::Opcode op, const std::string& frame, std::size_t& offset);
  // The one step that puts a connection's ciphertext on the wire. Sends
  // the ciphertext the kernel did not take last time, if any; else
  // encrypts the next record's worth of frame from offset on and sends
  // that, with one non-blocking call either way. What the kernel does not
  // take is kept. frame null: only kept ciphertext is due.
  SendStep sendCipher(ws::Opcode op, const std::string* frame, std::size_t offset);

  TLSStream stream_;
  bool ended_ = false;
};

}  // namespace kestrova::realtime
