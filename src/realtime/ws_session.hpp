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

#include "realtime/connection.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/net.hpp"
#include "realtime/ws_handlers.hpp"
#include "realtime/ws_protocol.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::realtime {

template <class Stream>
class WsSession final : public Connection,
                        public LoopMember,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, const tcp::endpoint& remote, std::shared_ptr<const Handlers> handlers, Loop& loop);
  ~WsSession() override;

  // Answers the upgrade request on the loop's thread. early: bytes the
  // client sent right behind the request, read with it.
  void Run(const http::request<http::string_body>& req, std::string early);

  void Send(const Frame& frame) override;
  void Close() override;
  bool IsClosed() const override { return closed_.load(std::memory_order_relaxed); }

  void Deliver(const Frame& frame) override;
  void Tick(std::chrono::steady_clock::time_point now) override;
  bool Gather(GatheredSend& send) override;
  void Sent(GatheredSend& send, int result) override;

 private:
  using clock = std::chrono::steady_clock;
  struct Out {
    Frame payload;
    ws::Opcode op;
  };

  void onUpgraded(bool accepted, const std::string& userAgent);
  // Queues the frame behind what is queued and writes what the socket takes.
  void write(ws::Opcode op, const Frame& payload);
  void flush();
  // Counts n more bytes of the queue as written, frame by frame; false when
  // the connection ended on the way.
  bool consume(std::size_t n);
  // TLS: encrypts the next record's worth of the head frame, from offset_
  // on, onto the loop's ciphertext buffer; false when the TLS state failed.
  bool encryptChunk(ws::Opcode op, const std::string& frame);
  // Gives back the memory of a queue that has been written whole.
  void compact();
  // Lets go of every frame of a connection that has ended.
  void dropQueue();
  // Header and payload of the queued frames, from the unwritten part of
  // the head frame on.
  void gather(GatheredSend& send);
  void waitWritable();
  void onWritten(ws::Opcode op);
  // Frames waiting behind the one being written.
  std::size_t waiting() const;
  // Answers a ping. One pong at most waits: a later ping's payload
  // replaces the waiting pong's, so a client that pings and never reads
  // costs one frame, not one per ping.
  void pong(std::string payload);
  void readMore();
  void onRead(std::size_t n);
  // TLS: decrypts what has arrived into the frame reader, then reads on.
  void readTLS();
  // TLS: the one step that puts a connection's ciphertext on the wire.
  // Sends the ciphertext the kernel did not take last time, if any; else
  // encrypts the next record's worth of frame (from offset_ on, header
  // included) into the loop's buffer and sends that, with one
  // non-blocking call either way. What the kernel does not take stays
  // with the stream. frame null: only kept ciphertext is due. false: the
  // connection failed.
  bool sendCipher(ws::Opcode op, const std::string* frame);
  // Acts on the buffered frames; false when more bytes are needed.
  bool handleBuffered();
  void resume();
  // Sends a close frame with code and reason, then ends the connection
  // once the peer's close frame or its end of stream is in, or, when
  // waitForPeer is false (or closeReceived_ is set), as soon as the frame
  // is written. Either way within WriteWait.
  void startClose(std::uint16_t code, std::string_view reason = {}, bool waitForPeer = true);
  // For a peer that takes nothing: drops the frames not yet begun, puts
  // the close frame behind the one on the wire, makes one attempt to
  // write without waiting, and ends the connection now.
  void abandon(std::uint16_t code, std::string_view reason);
  // Whether the time to authenticate is over and the connection has not.
  bool authLate(clock::time_point now) const { return now >= authDeadline_ && !this->Authenticated(); }
  void finish();
  // Runs the disconnect callback on the task pool.
  void reportClosed();
  tcp::socket& socket() { return lowestLayer(stream_); }

  Stream stream_;
  std::shared_ptr<const Handlers> handlers_;
  Loop& loop_;
  ws::FrameReader reader_;
  std::vector<Out> queue_;  // queue_[head_] is the frame being written
  std::size_t head_ = 0;
  std::size_t offset_ = 0;  // bytes of the head frame (header included) written
  clock::time_point lastRecv_;
  clock::time_point nextPing_;
  clock::time_point blockedSince_;  // when the head frame first had to wait
  clock::time_point closeStart_;
  clock::time_point authDeadline_;  // closed with 1008 past it, unless authenticated
  bool writing_ = false;  // an asynchronous write or wait is pending
  bool reading_ = false;
  bool readBlocked_ = false;  // reading waits for the write queue to drain
  std::size_t pongAt_ = static_cast<std::size_t>(-1);  // index of the waiting pong in queue_
  bool joined_ = false;  // a member of loop_, ticked
  bool paused_ = false;  // a handler has the last message
  bool closing_ = false;
  bool closeReceived_ = false;
  bool closeSent_ = false;
  bool waitForPeer_ = true;  // our close frame waits for the peer's answer
  bool finished_ = false;
  bool open_ = false;  // the upgrade completed
  bool peerEnded_ = false;  // TLS: the peer ended its stream behind the bytes read
  std::atomic<bool> closed_{false};  // read by Send from any thread
};

extern template class WsSession<PlainStream>;
extern template class WsSession<TLSStream>;

}  // namespace kestrova::realtime
