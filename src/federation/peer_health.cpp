#include "federation/peer_health.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "config/config.hpp"
#include "logging/log.hpp"
#include "metrics/registry.hpp"

namespace kestrova::federation {

namespace {

using Clock = std::chrono::steady_clock;

struct PeerRecord {
  bool down = false;
  bool probing = false;       // a probe is out; the others are refused
  Clock::time_point until{};  // while down: the end of the period
  std::chrono::system_clock::time_point shownUntil{};
  std::chrono::seconds backoff{0};
  std::uint64_t refused = 0;  // posts refused in the current down spell
};

// The peers' records by address ("host:port"). The set is bounded by the
// configuration: only configured servers and the URLs Request allows are
// ever posted to.
struct PeerTable {
  std::mutex mutex;  // guards records
  std::map<std::string, PeerRecord, std::less<>> records;
};

PeerTable& table() {
  static auto* t = new PeerTable;  // never destroyed: posts may run until exit
  return *t;
}

std::string shownTime(std::chrono::system_clock::time_point t) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}", local, static_cast<int>(ms));
}

// 1 for each peer that is down now, 0 for the others seen so far.
metrics::Registration downGauge = metrics::Registry::Default().AddCollector(
    "kestrova_federation_peer_down",
    "Peer servers left alone after a time-out (1) or answering (0), by address.",
    metrics::Type::Gauge, [](metrics::SampleWriter& out) {
      auto& t = table();
      std::lock_guard lock(t.mutex);
      for (const auto& [address, r] : t.records) out.Count({{"address", address}}, r.down ? 1 : 0);
    });

// The start of a down spell, or a longer one after a failed probe.
void markDown(PeerRecord& r, std::chrono::seconds backoff) {
  auto now = Clock::now();
  r.down = true;
  r.probing = false;
  r.backoff = backoff;
  r.until = now + backoff;
  r.shownUntil = std::chrono::system_clock::now() + backoff;
}

}  // namespace

PeerPass AdmitPeer(const outbound::Setting& setting) {
  PeerPass pass;
  pass.address_ = fmt::format("{}:{}", setting.Host, setting.Port);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& r = t.records[pass.address_];
  if (!r.down) {
    pass.kind_ = PeerPass::Kind::Pass;
  } else if (!r.probing && Clock::now() >= r.until) {
    r.probing = true;
    pass.kind_ = PeerPass::Kind::Probe;
  } else {
    ++r.refused;
    pass.kind_ = PeerPass::Kind::Refused;
    pass.refusal_ = KTError::Newf("{}: address:[{}] until:[{}]", PeerDownMessage, pass.address_,
                                  shownTime(r.shownUntil));
  }
  return pass;
}

PeerPass& PeerPass::operator=(PeerPass&& other) noexcept {
  if (this != &other) {
    Done(false);
    kind_ = std::exchange(other.kind_, Kind::None);
    address_ = std::move(other.address_);
    refusal_ = std::move(other.refusal_);
  }
  return *this;
}

void PeerPass::Done(bool timedOut) {
  Kind kind = std::exchange(kind_, Kind::None);
  if (kind != Kind::Pass && kind != Kind::Probe) return;
  auto limits = config::GetLimits();
  enum class Change { None, Down, StillDown, Back } change = Change::None;
  std::chrono::seconds backoff{0};
  std::string until;
  std::uint64_t refused = 0;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto& r = t.records[address_];
    if (kind == Kind::Probe) {
      refused = std::exchange(r.refused, 0);
      if (timedOut) {
        markDown(r, std::min(r.backoff * 2, std::max(limits.PeerBackoffMax, limits.PeerBackoff)));
        change = Change::StillDown;
      } else {
        r = PeerRecord{};
        change = Change::Back;
      }
    } else if (timedOut && !r.down) {
      // Posts that went out before the first time-out may time out too;
      // they belong to the same spell and do not lengthen it.
      markDown(r, limits.PeerBackoff);
      change = Change::Down;
    }
    backoff = r.backoff;
    until = shownTime(r.shownUntil);
  }
  // One line per spell and per probe: never one per refused post.
  switch (change) {
    case Change::Down:
      logging::Errorf(
          "network_separation", KTError{},
          "the server did not answer in time, posts to it fail at once until [{}]: address:[{}] "
          "backoff:[{}s]",
          until, address_, backoff.count());
      break;
    case Change::StillDown:
      logging::Errorf(
          "network_separation", KTError{},
          "the server still does not answer, posts to it fail at once until [{}]: address:[{}] "
          "backoff:[{}s] refused:[{}]",
          until, address_, backoff.count(), refused);
      break;
    case Change::Back:
      logging::Infof("network_separation",
                     "the server answers again: address:[{}] refused while down:[{}]", address_,
                     refused);
      break;
    case Change::None:
      break;
  }
}

bool IsPeerDown(const KTError& err) {
  if (!err) return false;
  const auto& traces = err.ErrorTraces();
  return !traces.empty() && traces.back().Message.starts_with(PeerDownMessage);
}

void detail::resetPeerHealth() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.records.clear();
}

}  // namespace kestrova::federation
