/*
 * Puts WebSocket frames on a socket and reads input with non-blocking calls, in one variant for
 * plain sockets and one for TLS. A send reports a SendStep, whose handed count the caller must
 * take off its queue, since the queue is only read here. On the plain path that count is what the
 * kernel took; on the TLS path it is what was encrypted, and leftover ciphertext stays in the
 * stream to go out before anything new. Gather prepares a send for the loop's batch, and Sent
 * later turns that send's result into a step.
 */
#include "realtime/ws_transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kestrova::realtime {

namespace {

constexpr bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A plain socket is read with one buffer per loop thread: an idle
// connection then holds no read buffer at all. (A TLS one reads through
// its stream's loop buffers.)
constexpr std::size_t ReadChunk = 64 * 1024;

// The bytes the kernel took, or -errno.
SendStep stepOf(int result) {
  // A result of 0 sets no flag, -EAGAIN sets noRoom, and another negative such as -EPIPE sets
  // failed; handed stays 0 for the negatives.
  SendStep step;
  if (result < 0) {
    (wouldBlock(-result) ? step.noRoom : step.failed) = true;
  } else {
    step.handed = static_cast<std::size_t>(result);
  }
  return step;
}

}  // namespace

// --- plain ------------------------------------------------------------------

SendStep Transport<PlainStream>::SendFrame(ws::Opcode op, const std::string& payload) {
  GatheredSend send;
  send.fd = socket_.native_handle();
  send.Add(op, payload, 0);
  send.Seal();
  SendStep step = stepOf(SendNow(send));
  // The size compared has to include the header: a 5-byte payload makes a 7-byte frame, so if the
  // kernel takes 4, whole is false and noRoom gets set.
  step.whole = !step.failed && step.handed == OutQueue::Size(op, payload);
  // A frame the kernel took only part of: it has no more room now.
  if (!step.failed && !step.whole) step.noRoom = true;
  return step;
}

SendStep Transport<PlainStream>::Send(const OutQueue& out) {
  GatheredSend send;
  send.fd = socket_.native_handle();
  out.Gather(send);
  // A partial take sets no noRoom here; Full sees it from the queue's offset once the caller has
  // counted handed.
  return stepOf(SendNow(send));
}

bool Transport<PlainStream>::Gather(const OutQueue& out, GatheredSend& send, std::size_t& handed) {
  send.fd = socket_.native_handle();
  out.Gather(send);
  handed = 0;
  return true;
}

SendStep Transport<PlainStream>::Sent(GatheredSend&, int result) { return stepOf(result); }

ReadStep Transport<PlainStream>::Read(ws::FrameReader& reader) {
  // Shared by the thread's connections, so the reader must be done with these bytes when Append
  // returns: the next read overwrites them.
  thread_local std::unique_ptr<char[]> chunk(new char[ReadChunk]);
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), chunk.get(), ReadChunk, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Zero is the peer's end of stream and does not set errno, so errno is consulted only for a
  // negative n.
  if (n == 0 || (n < 0 && !wouldBlock(errno))) return ReadStep::Over;
  if (n < 0) return ReadStep::Nothing;
  reader.Append(chunk.get(), static_cast<std::size_t>(n));
  return ReadStep::Data;
}

void Transport<PlainStream>::CloseSent() {
  error_code ignored;
  // Ends the sending side alone, so the peer's close frame can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

// --- TLS --------------------------------------------------------------------

bool Transport<TLSStream>::encryptChunk(ws::Opcode op, const std::string& frame,
                                        std::size_t& offset) {
  std::uint8_t header[ws::MaxHeaderSize];
  std::size_t headerSize = ws::EncodeHeader(op, frame.size(), header);
  const char* plain;
  std::size_t n;
  if (offset < headerSize) {
    // The header and the start of the payload in one record.
    char* gathered = TLSStream::LoopPlain();
    n = headerSize - offset;
    std::memcpy(gathered, header + offset, n);
    std::size_t take = std::min(frame.size(), TLSStream::ChunkSize - n);
    if (take > 0) std::memcpy(gathered + n, frame.data(), take);
    n += take;
    plain = gathered;
  } else {
    // offset counts from the first header byte: with a 4-byte header and a 20000-byte payload,
    // offset 1004 means payload position 1000, with 19000 bytes left.
    std::size_t at = offset - headerSize;
    plain = frame.data() + at;
    n = std::min(frame.size() - at, TLSStream::ChunkSize);
  }
  if (!stream_.Encrypt(plain, n)) return false;
  offset += n;
  return true;
}

SendStep Transport<TLSStream>::sendCipher(ws::Opcode op, const std::string* frame,
                                          std::size_t offset) {
  SendStep step;
  std::string_view bytes;
  // TLS records must reach the peer in the order they were encrypted, so kept bytes go first.
  // handed stays 0 for them, as they were counted when encrypted.
  bool kept = stream_.HasUnsent();
  if (kept) {
    bytes = stream_.Unsent();
  } else {
    if (!frame) return step;
    std::string& cipher = TLSStream::LoopCipher();
    cipher.clear();
    std::size_t at = offset;
    if (!encryptChunk(op, *frame, at)) {
      step.failed = true;
      return step;
    }
    // Counted before the send, whatever the kernel takes: these bytes must not be encrypted a
    // second time.
    step.handed = at - offset;
    bytes = cipher;
  }
  ssize_t sent;
  do {
    sent =
        ::send(Socket().native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (!wouldBlock(errno)) {
      step.failed = true;
      return step;
    }
    sent = 0;
  }
  auto taken = static_cast<std::size_t>(sent);
  if (kept) {
    stream_.Sent(taken);
  } else if (taken < bytes.size()) {
    // The loop's buffer is reused, so the tail is saved before returning: if 600 of 1000 bytes
    // went out, the last 400 are kept.
    stream_.Keep(bytes.data() + taken, bytes.size() - taken);
  }
  return step;
}

SendStep Transport<TLSStream>::SendFrame(ws::Opcode op, const std::string& payload) {
  SendStep step = sendCipher(op, &payload, 0);
  step.whole = !step.failed && step.handed == OutQueue::Size(op, payload);
  return step;
}

SendStep Transport<TLSStream>::Send(const OutQueue& out) {
  if (out.Empty()) return sendCipher(ws::Opcode::Text, nullptr, 0);
  return sendCipher(out.Head().op, out.Head().payload.get(), out.Offset());
}

bool Transport<TLSStream>::Gather(const OutQueue& out, GatheredSend& send, std::size_t& handed) {
  std::string& cipher = TLSStream::LoopCipher();
  cipher.clear();
  // The caller must have a frame queued and no ciphertext kept, or this send would overtake the
  // older records.
  const auto& head = out.Head();
  std::size_t whole = OutQueue::Size(head.op, *head.payload);
  std::size_t start = out.Offset();
  std::size_t at = start;
  // The limit is tested before each chunk, so the last one may carry the total past MaxGathered.
  while (at < whole && at - start < MaxGathered) {
    if (!encryptChunk(head.op, *head.payload, at)) return false;
  }
  handed = at - start;
  std::swap(send.cipher, cipher);
  send.fd = Socket().native_handle();
  // Set after the swap, because it must point into the buffer the send now owns.
  send.iov[0] = {send.cipher.data(), send.cipher.size()};
  send.count = 1;
  send.Seal();
  return true;
}

SendStep Transport<TLSStream>::Sent(GatheredSend& send, int result) {
  SendStep step;
  if (result < 0 && !wouldBlock(-result)) {
    step.failed = true;
    return step;
  }
  // A full socket counts as 0 bytes taken, so all the ciphertext is kept. handed stays 0 because
  // Gather has already reported it.
  auto taken = static_cast<std::size_t>(std::max(result, 0));
  if (taken < send.cipher.size())
    stream_.Keep(send.cipher.data() + taken, send.cipher.size() - taken);
  // A buffer grown by a large frame is not kept for the next turn.
  if (send.cipher.capacity() > 256 * 1024) std::string().swap(send.cipher);
  // What was encrypted is out, or kept; the frame is written once all of
  // it is out.
  return step;
}

ReadStep Transport<TLSStream>::Read(ws::FrameReader& reader) {
  switch (stream_.ReadAvailable(
      [&reader](const char* bytes, std::size_t n) { reader.Append(bytes, n); })) {
    case TLSStream::Status::Ok:
      return ReadStep::Data;
    case TLSStream::Status::WouldBlock:
      return ReadStep::Nothing;
    case TLSStream::Status::Ended:
      ended_ = true;
      return ReadStep::Ended;
    case TLSStream::Status::Failed:
      break;
  }
  return ReadStep::Over;
}

}  // namespace kestrova::realtime
