// Pushes by platform and outcome, for the metrics.
#pragma once

#include "metrics/registry.hpp"

namespace kestrova::push {

// One device's push: accepted by the service, rejected by it (the token
// gone, or another reason), or never answered (no client, the network,
// the push queue full).
struct PushOutcomes {
  metrics::Counter& accepted;
  metrics::Counter& rejected;
  metrics::Counter& unregistered;
  metrics::Counter& failed;
};

PushOutcomes& IOSPushes();
PushOutcomes& AndroidPushes();

}  // namespace kestrova::push
