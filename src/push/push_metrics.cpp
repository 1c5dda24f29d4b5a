/*
 * Hands out one set of four outcome counters per platform, all from one metric family told apart
 * by labels. Each set is created on first use and then shared by all callers.
 */
#include "push/push_metrics.hpp"

namespace kestrova::push {

namespace {

PushOutcomes outcomesOf(const char* platform) {
  auto& family = metrics::Registry::Default().AddCounterFamily(
      "kestrova_push_notifications_total", "Push notifications by platform and outcome, one per device.",
      {"platform", "outcome"});
  // Matched to the fields of PushOutcomes by position: swapping two would still compile and count
  // under the wrong label.
  return {family.With({platform, "accepted"}), family.With({platform, "rejected"}),
          family.With({platform, "unregistered"}), family.With({platform, "failed"})};
}

}  // namespace

PushOutcomes& IOSPushes() {
  static PushOutcomes outcomes = outcomesOf("ios");
  return outcomes;
}

PushOutcomes& AndroidPushes() {
  static PushOutcomes outcomes = outcomesOf("android");
  return outcomes;
}

// Registered with the process, so that the series show from the start.
[[maybe_unused]] const bool registeredAtStart = (IOSPushes(), AndroidPushes(), true);

}  // namespace kestrova::push
