// Peer servers that stopped answering. A post to another server that ends
// at its deadline marks that server down for a back-off period
// (node.limits.peer_backoff, doubling on each further time-out up to
// node.limits.peer_backoff_max): meanwhile posts to it fail at once, so
// that a hung peer costs one deadline per period instead of one per
// request. When the period is over the next post goes out as the probe,
// one at a time while the others still fail at once: an answer of any kind
// brings the server back, another time-out doubles the period.
//
// Only time-outs count. A refused connection, a reset or an error status
// already fails fast and leaves the record as it was.
#pragma once

#include <chrono>
#include <string>

#include "outbound/client.hpp"
#include "support/kt_error.hpp"

namespace kestrova::federation {

// The leading words of the error a post gets while its peer is down.
inline constexpr std::string_view PeerDownMessage =
    "the server did not answer in time and is not asked again yet";

// The admission of one post to a peer. Say how the post ended with Done;
// a pass dropped without it counts as answered.
class PeerPass {
 public:
  PeerPass() = default;
  PeerPass(PeerPass&& other) noexcept { *this = std::move(other); }
  PeerPass& operator=(PeerPass&& other) noexcept;
  PeerPass(const PeerPass&) = delete;
  PeerPass& operator=(const PeerPass&) = delete;
  ~PeerPass() { Done(false); }

  // The post may go out; otherwise Refusal() is its error.
  bool Allowed() const { return kind_ != Kind::Refused; }
  bool Probe() const { return kind_ == Kind::Probe; }
  const KTError& Refusal() const { return refusal_; }
  void Done(bool timedOut);

 private:
  friend PeerPass AdmitPeer(const outbound::Setting& setting);
  enum class Kind { None, Pass, Probe, Refused };
  Kind kind_ = Kind::None;
  std::string address_;
  KTError refusal_;
};

// Asks whether a post to the setting's server may go out now.
PeerPass AdmitPeer(const outbound::Setting& setting);

// The error is (or wraps) the refusal of a post to a peer that is down:
// counted and logged once per period already, not worth a line each.
bool IsPeerDown(const KTError& err);

namespace detail {
// Forgets every peer's record (tests).
void resetPeerHealth();
}  // namespace detail

}  // namespace kestrova::federation
