/*
 * Tracks unsent frames by index: head_ moves past written frames, whose slots stay in the vector
 * until the last frame is written, so pongAt_ stays valid meanwhile.
 */
#include "realtime/out_queue.hpp"

namespace kestrova::realtime {

std::size_t OutQueue::Size(ws::Opcode op, const std::string& payload) {
  std::uint8_t header[ws::MaxHeaderSize];
  return ws::EncodeHeader(op, payload.size(), header) + payload.size();
}

bool OutQueue::ReplacePong(std::string& payload) {
  if (pongAt_ == NoPong) return false;
  // A pong at the head that a send may be reading, or that is partly out, must not change. payload
  // is not moved from then, so the caller can still queue it.
  if (pongAt_ == head_ && (inFlight_ || offset_ > 0)) return false;
  frames_[pongAt_].payload = std::make_shared<const std::string>(std::move(payload));
  return true;
}

ws::Opcode OutQueue::pop() {
  auto op = frames_[head_].op;
  frames_[head_].payload.reset();
  if (pongAt_ == head_) pongAt_ = NoPong;
  ++head_;
  offset_ = 0;
  stalledSince_ = {};
  if (head_ == frames_.size()) {
    frames_.clear();
    head_ = 0;
    if (frames_.capacity() > 16) frames_.shrink_to_fit();
  }
  return op;
}

void OutQueue::Gather(GatheredSend& send) const {
  std::size_t offset = offset_;
  for (std::size_t i = head_;
       i < frames_.size() && send.Add(frames_[i].op, *frames_[i].payload, offset); ++i) {
    offset = 0;
  }
  send.Seal();
}

void OutQueue::DropUnbegun() {
  // With head_ 2, offset_ 5 and six frames, keep is 3: frame 2 stays, 3 to 5 go. With offset_ 0,
  // keep is 2 and the queue becomes Empty.
  std::size_t keep = head_ + (!Empty() && offset_ > 0 ? 1 : 0);
  if (keep < frames_.size())
    frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(keep), frames_.end());
  if (pongAt_ != NoPong && pongAt_ >= keep) pongAt_ = NoPong;
  if (Empty()) offset_ = 0;
}

void OutQueue::Drop() {
  // The swap frees the vector's memory, which clear would keep.
  std::vector<Out>().swap(frames_);
  head_ = 0;
  offset_ = 0;
  pongAt_ = NoPong;
  stalledSince_ = {};
}

}  // namespace kestrova::realtime
