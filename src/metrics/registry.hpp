// The metrics registry: every series the process exposes, written out in
// the Prometheus text format (version 0.0.4) at a scrape.
//
// Two kinds of series live here. Counts that code keeps as events happen
// (Counter, Gauge, ThreadCounter, Histogram and counter families) are
// owned by the registry and live as long as it; the code holds on to the
// reference it was given and adds to it, lock-free. Values that can be
// read when asked (map sizes, queue lengths, pool sizes, /proc figures)
// come from collectors: functions called at each scrape, so that nothing is
// counted on a hot path for them. A collector's Registration removes it
// when destroyed, for collectors that read objects which may go away.
//
// Names are fixed by the code. A name registered twice with the same type
// yields the same series (owned kinds) or adds a further source to it
// (collectors; samples with equal labels are summed). A name that is not a
// valid metric name, or one registered again with another type, gets a
// detached series that counts but is never written out.
#pragma once

#include "metrics/counters.hpp"
#include "metrics/histogram.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::metrics {

enum class Type { Counter, Gauge, Histogram };

// Label names and values, in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

// What a collector writes at a scrape: the samples of its one family.
class SampleWriter {
 public:
  // A counter's or gauge's sample as a whole number (written exactly).
  void Count(Labels labels, std::uint64_t value);
  // A counter's or gauge's sample as a number (seconds, bytes).
  void Value(Labels labels, double value);
  void Histogram(Labels labels, const metrics::Histogram::Snapshot& snapshot);

  struct Sample {
    Labels labels;
    bool whole = false;
    std::uint64_t count = 0;
    double value = 0;
    bool histogram = false;
    metrics::Histogram::Snapshot snapshot;
  };

 private:
  friend class Registry;
  explicit SampleWriter(std::vector<Sample>& out) : out_(out) {}
  std::vector<Sample>& out_;
};

using Collect = std::function<void(SampleWriter&)>;

class Registry;

// Keeps a collector registered; unregisters it when destroyed or Reset.
// Unregistering waits for a scrape in progress, so the objects the
// collector reads may be destroyed right afterwards.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();
  explicit operator bool() const { return registry_ != nullptr; }

 private:
  friend class Registry;
  Registration(Registry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
  Registry* registry_ = nullptr;
  std::uint64_t id_ = 0;
};

// Counters with a fixed set of label names. Callers create the children
// they use up front or from a bounded set of values (routes, outcomes) and
// keep the references: With takes a lock. Past MaxChildren distinct label
// sets, further ones share one detached child that is not written out, so
// a caller's mistake cannot grow the registry without bound.
class CounterFamily {
 public:
  static constexpr std::size_t MaxChildren = 1000;

  explicit CounterFamily(std::vector<std::string> labelNames) : labelNames_(std::move(labelNames)) {}
  // values: one per label name, in their order; another number of values
  // gets the detached child.
  Counter& With(const std::vector<std::string>& values);
  void Collect(SampleWriter& out) const;

 private:
  const std::vector<std::string> labelNames_;
  mutable std::mutex mutex_;  // guards children_
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> children_;
  Counter detached_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process's registry; never destroyed, so series may be counted
  // until the process ends.
  static Registry& Default();

  Counter& AddCounter(std::string_view name, std::string_view help);
  Gauge& AddGauge(std::string_view name, std::string_view help);
  // A counter type series kept per thread (see ThreadCounter).
  ThreadCounter& AddThreadCounter(std::string_view name, std::string_view help);
  Histogram& AddHistogram(std::string_view name, std::string_view help, std::vector<double> upperBounds);
  CounterFamily& AddCounterFamily(std::string_view name, std::string_view help,
                                  std::vector<std::string> labelNames);

  // A series read at each scrape. collect runs under the registry's lock:
  // it must not register or unregister anything, and should only read
  // (take a lock for a moment, never wait for I/O). An empty Registration
  // when the name is not valid or is in use with another type.
  [[nodiscard]] Registration AddCollector(std::string_view name, std::string_view help, Type type,
                                          Collect collect);
  // A gauge read at each scrape, without labels.
  [[nodiscard]] Registration AddGaugeCallback(std::string_view name, std::string_view help,
                                              std::function<double()> read);

  // Every family with at least one sample, by name; within a family the
  // samples ordered by their labels.
  std::string Render() const;

 private:
  friend class Registration;
  enum class Owned { None, Counter, Gauge, ThreadCounter, Histogram, CounterFamily };
  struct Family {
    std::string help;
    Type type;
    Owned owned = Owned::None;
    std::shared_ptr<void> object;  // the owned series, when owned != None
    std::vector<std::pair<std::uint64_t, Collect>> collectors;
  };

  // The family of name ready for an owned series of kind, or null when the
  // name cannot take it.
  Family* ownedFamily(std::string_view name, std::string_view help, Type type, Owned kind);
  template <class T>
  T& detach(std::shared_ptr<T> object);
  void remove(std::uint64_t id);

  // Guards families_, detached_ and nextID_; held through a whole Render,
  // so that unregistering waits for a scrape that may be reading.
  mutable std::mutex mutex_;
  std::map<std::string, Family, std::less<>> families_;
  std::vector<std::shared_ptr<void>> detached_;  // counted, never written out
  std::uint64_t nextID_ = 1;
};

}  // namespace kestrova::metrics
