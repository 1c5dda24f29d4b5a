// One WebSocket connection, pinned to one I/O loop. Reads a message, hands
// it to the task pool, and reads the next one only when the handler is
// done; writes frames in order from a bounded queue. On a plain socket a
// frame is written at once when nothing is queued, which is the common
// case: within the loop's turn, gathered with the other sockets' writes
// into one io_uring submit where the loop has a ring, else with one
// non-blocking system call. Only a frame the kernel cannot take whole
// waits in the queue. Everything but Send, Close and the store runs on the
// loop's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "realtime/connection.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/net.hpp"
#include "realtime/out_queue.hpp"
#include "realtime/ws_handlers.hpp"
#include "realtime/ws_protocol.hpp"
#include "realtime/ws_transport.hpp"

namespace kestrova::realtime {

template <class Stream>
class WsSession final : public Connection,
                        public LoopMember,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, const tcp::endpoint& remote, std::shared_ptr<const Handlers> handlers,
            Loop& loop);
  ~WsSession() override;

  // Answers the upgrade request on the loop's thread. early: bytes the
  // client sent right behind the request, read with it.
  void Run(const http::request<http::string_body>& req, std::string early);

  void Send(const Frame& frame) override;
  void Close() override;
  bool IsClosed() const override { return phase() >= Phase::Closing; }

  void Deliver(const Frame& frame) override;
  void Tick(std::chrono::steady_clock::time_point now) override;
  bool Gather(GatheredSend& send) override;
  void Sent(GatheredSend& send, int result) override;

 private:
  using clock = std::chrono::steady_clock;

  // The connection's life, in order; it only ever moves forward.
  enum class Phase : std::uint8_t {
    Upgrading,      // the answer to the upgrade request is on its way
    Open,           // frames both ways
    Closing,        // our close frame is queued; once it is out, the peer's answer is awaited
    ClosingNoWait,  // our close frame is queued and ends the connection once it is out:
                    // the peer's close is in already, or it is not waited for
    CloseSent,      // ours is out; the peer's close frame or its end of stream ends it
    Finished,       // the socket is closed
  };
  // What the reading side does: one thing at a time.
  enum class Reading : std::uint8_t {
    Idle,       // nothing: not started, just done, or ended by a close or a broken frame
    Pending,    // a wait for input, or a look on a later turn, is on the way
    Held,       // a handler has the last message; reading goes on once it is done
    QueueFull,  // the peer takes too little: reading waits for the queue to have room
  };
  // What the connection does once its close frame is out.
  enum class AfterClose { AwaitPeer, End };

  Phase phase() const { return phase_.load(std::memory_order_relaxed); }
  void enter(Phase phase) { phase_.store(phase, std::memory_order_relaxed); }

  void onUpgraded(bool accepted, const std::string& userAgent);
  // Queues the frame behind what is queued and writes what the socket takes.
  void write(ws::Opcode op, const Frame& payload);
  // Writes what the socket takes of the queue now.
  void flush();
  // Counts n more bytes of the queue as handed on to the transport; false
  // when the connection ended on the way.
  bool handedOn(std::size_t n);
  // After a send that left frames to write: waits for room when the
  // socket has shown it has none, else writes on.
  void writeOn(const SendStep& step);
  void waitWritable();
  void onWritten(ws::Opcode op);
  // Answers a ping. One pong at most waits: a later ping's payload
  // replaces the waiting pong's.
  void pong(std::string payload);
  void readMore();
  // Reads what has arrived, then reads on.
  void onReadable();
  // Acts on the buffered frames; false when more bytes are needed.
  bool handleBuffered();
  void resume();
  // Sends a close frame with code and reason, then ends the connection
  // once the peer's close frame or its end of stream is in, or (End) as
  // soon as the frame is written. Either way within WriteWait.
  void startClose(std::uint16_t code, std::string_view reason = {},
                  AfterClose after = AfterClose::AwaitPeer);
  // For a peer that takes nothing: drops the frames not yet begun, puts
  // the close frame behind the one on the wire, makes one attempt to
  // write without waiting, and ends the connection now.
  void abandon(std::uint16_t code, std::string_view reason);
  // Whether the time to authenticate is over and the connection has not.
  bool authLate(clock::time_point now) const {
    return now >= authDeadline_ && !this->Authenticated();
  }
  void finish();
  // Runs the disconnect callback on the task pool.
  void reportClosed();
  tcp::socket& socket() { return transport_.Socket(); }

  Transport<Stream> transport_;
  std::shared_ptr<const Handlers> handlers_;
  Loop& loop_;
  ws::FrameReader reader_;
  OutQueue out_;
  clock::time_point lastRecv_;
  clock::time_point nextPing_;
  clock::time_point closeStart_;
  clock::time_point authDeadline_;  // closed with 1008 past it, unless authenticated
  // Written on the loop's thread only; read by Send and IsClosed from any.
  std::atomic<Phase> phase_{Phase::Upgrading};
  Reading reading_ = Reading::Idle;
};

extern template class WsSession<PlainStream>;
extern template class WsSession<TLSStream>;

}  // namespace kestrova::realtime
