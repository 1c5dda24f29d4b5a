/*
 * Keeps named metric families and turns them into Prometheus text when a scrape asks. Owned series
 * and callbacks alike are stored as collectors on a Family, so Render has a single path: it runs
 * the collectors into a SampleWriter, drops samples that do not fit, merges those with equal
 * labels and appends the lines. Render holds the registry's mutex for that whole path, and remove
 * takes the same mutex, so destroying a Registration cannot overlap a running collector.
 */
#include "metrics/registry.hpp"

#include "metrics/exposition.hpp"

#include <algorithm>

namespace kestrova::metrics {

// ---------------------------------------------------------------------------
// SampleWriter

void SampleWriter::Count(Labels labels, std::uint64_t value) {
  Sample s;
  s.labels = std::move(labels);
  // Selects count over value when the sample is merged and printed, so a large integer does not
  // lose digits by passing through a double.
  s.whole = true;
  s.count = value;
  out_.push_back(std::move(s));
}

void SampleWriter::Value(Labels labels, double value) {
  Sample s;
  s.labels = std::move(labels);
  s.value = value;
  out_.push_back(std::move(s));
}

void SampleWriter::Histogram(Labels labels, const metrics::Histogram::Snapshot& snapshot) {
  Sample s;
  s.labels = std::move(labels);
  s.histogram = true;
  s.snapshot = snapshot;
  out_.push_back(std::move(s));
}

// ---------------------------------------------------------------------------
// Registration

Registration::Registration(Registration&& other) noexcept : registry_(other.registry_), id_(other.id_) {
  other.registry_ = nullptr;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Drops the collector held so far before the members are overwritten; otherwise its id would
    // be lost and it would stay registered for good.
    Reset();
    registry_ = other.registry_;
    id_ = other.id_;
    // With a null registry_ the source's destructor does nothing, so one id is removed by one
    // owner only.
    other.registry_ = nullptr;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  // remove locks the registry's mutex, so a collector must not destroy or reset a Registration of
  // the same registry: Render already holds that mutex.
  if (registry_) registry_->remove(id_);
  registry_ = nullptr;
}

// ---------------------------------------------------------------------------
// CounterFamily

Counter& CounterFamily::With(const std::vector<std::string>& values) {
  if (values.size() != labelNames_.size()) return detached_;
  std::lock_guard lock(mutex_);
  auto it = children_.find(values);
  if (it != children_.end()) return *it->second;
  // Checked only after the lookup, so label sets that already have a child keep working once the
  // family is full.
  if (children_.size() >= MaxChildren) return detached_;
  // The map holds pointers to the counters and entries are not erased, so the reference stays
  // valid while the family lives, however many children follow.
  return *children_.emplace(values, std::make_unique<Counter>()).first->second;
}

void CounterFamily::Collect(SampleWriter& out) const {
  // During a scrape this lock is taken while the registry's is held. With takes only this one, so
  // the two cannot block each other in a cycle.
  std::lock_guard lock(mutex_);
  for (const auto& [values, counter] : children_) {
    Labels labels;
    for (std::size_t i = 0; i < values.size(); ++i) labels.emplace_back(labelNames_[i], values[i]);
    out.Count(std::move(labels), counter->Value());
  }
}

// ---------------------------------------------------------------------------
// Registry

namespace {

const char* typeName(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

// The name "le" is refused for histograms because appendSample adds that label itself to the
// bucket lines, and a second one would clash.
bool labelsValid(const Labels& labels, bool histogram) {
  for (const auto& [name, value] : labels) {
    if (!ValidLabelName(name) || (histogram && name == "le")) return false;
  }
  return true;
}

void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  // Without labels the braces are left out altogether: the line reads as the name, a space and the
  // number.
  if (labels.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    out.append(name);
    out += "=\"";
    AppendLabelValue(out, value);
    out.push_back('"');
  };
  for (const auto& [name, value] : labels) one(name, value);
  if (!extraName.empty()) one(extraName, extraValue);
  out.push_back('}');
}

std::string boundText(double bound) {
  std::string s;
  AppendDouble(s, bound);
  return s;
}

using Sample = SampleWriter::Sample;

// Samples of several sources with equal labels become one: their values
// summed (histograms only when their buckets agree).
std::vector<Sample> merged(std::vector<Sample> samples) {
  // Sorting brings equal label lists next to each other, so one pass comparing with the last
  // output is enough. Being stable, it keeps collector order among equals, which decides whose
  // sample survives when two cannot be added. Labels compare as ordered lists, so the same pairs
  // in another order stay separate.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
  std::vector<Sample> out;
  for (auto& s : samples) {
    if (out.empty() || out.back().labels != s.labels) {
      out.push_back(std::move(s));
      continue;
    }
    Sample& into = out.back();
    if (into.histogram != s.histogram) continue;
    if (into.histogram) {
      if (into.snapshot.bounds != s.snapshot.bounds) continue;
      // Cumulative counts over the same bounds can be added place by place: {1, 3} and {2, 5} give
      // {3, 8}, which is again cumulative.
      for (std::size_t i = 0; i < into.snapshot.cumulative.size(); ++i) {
        into.snapshot.cumulative[i] += s.snapshot.cumulative[i];
      }
      into.snapshot.sum += s.snapshot.sum;
    } else if (into.whole && s.whole) {
      into.count += s.count;
    } else {
      // One side at least is a double, so the sum becomes one: a count of 3 and a value of 0.5
      // give 3.5, and whole is cleared so that value gets printed.
      double a = into.whole ? static_cast<double>(into.count) : into.value;
      double b = s.whole ? static_cast<double>(s.count) : s.value;
      into.whole = false;
      into.value = a + b;
    }
  }
  return out;
}

void appendSample(std::string& out, const std::string& name, const Sample& s) {
  if (!s.histogram) {
    out += name;
    appendLabels(out, s.labels);
    out.push_back(' ');
    if (s.whole) {
      AppendUnsigned(out, s.count);
    } else {
      AppendDouble(out, s.value);
    }
    out.push_back('\n');
    return;
  }
  const auto& h = s.snapshot;
  // An entry past the last bound is the overflow bucket. Bounds {1, 5} with cumulative {2, 3, 4}
  // print 2 and 3 for those bounds, then 4 for "+Inf".
  for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
    out += name;
    out += "_bucket";
    appendLabels(out, s.labels, "le", i < h.bounds.size() ? boundText(h.bounds[i]) : "+Inf");
    out.push_back(' ');
    AppendUnsigned(out, h.cumulative[i]);
    out.push_back('\n');
  }
  out += name;
  out += "_sum";
  appendLabels(out, s.labels);
  out.push_back(' ');
  AppendDouble(out, h.sum);
  out.push_back('\n');
  out += name;
  out += "_count";
  appendLabels(out, s.labels);
  out.push_back(' ');
  AppendUnsigned(out, h.Count());
  out.push_back('\n');
}

}  // namespace

Registry& Registry::Default() {
  // The initialisation of a local static is thread-safe, so concurrent first calls get the same
  // registry.
  static auto* registry = new Registry;
  return *registry;
}

template <class T>
T& Registry::detach(std::shared_ptr<T> object) {
  T& ref = *object;
  // The registry keeps the object alive, so the caller's reference stays usable although no family
  // knows it. Callers hold mutex_, which guards detached_.
  detached_.push_back(std::move(object));
  return ref;
}

// Expects mutex_ to be held. It claims the family for one kind of owned object, but leaves
// creating that object to the caller.
Registry::Family* Registry::ownedFamily(std::string_view name, std::string_view help, Type type, Owned kind) {
  if (!ValidMetricName(name)) return nullptr;
  auto it = families_.find(name);
  if (it == families_.end()) {
    // The help text is stored only here, so later registrations of the name do not change it.
    it = families_.emplace(std::string(name), Family{std::string(help), type, Owned::None, nullptr, {}}).first;
  }
  Family& f = it->second;
  if (f.type != type) return nullptr;
  // ThreadCounter, Counter and CounterFamily share Type::Counter, so the type check alone does not
  // tell them apart. Without this one, the caller's static_pointer_cast would turn the untyped
  // object into the wrong class. A family that has only callbacks so far, Owned::None, can still
  // be claimed.
  if (f.owned != Owned::None && f.owned != kind) return nullptr;
  f.owned = kind;
  return &f;
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help) {
  std::lock_guard lock(mutex_);
  Family* f = ownedFamily(name, help, Type::Counter, Owned::Counter);
  if (!f) return detach(std::make_shared<Counter>());
  if (!f->object) {
    auto c = std::make_shared<Counter>();
    f->object = c;
    // Id 0 marks the collector of an owned series. Ids given to a Registration start at 1, so
    // remove never matches this one.
    f->collectors.emplace_back(0, [c](SampleWriter& out) { out.Count({}, c->Value()); });
  }
  return *std::static_pointer_cast<Counter>(f->object);
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help) {
  std::lock_guard lock(mutex_);
  Family* f = ownedFamily(name, help, Type::Gauge, Owned::Gauge);
  if (!f) return detach(std::make_shared<Gauge>());
  if (!f->object) {
    auto g = std::make_shared<Gauge>();
    f->object = g;
    f->collectors.emplace_back(0, [g](SampleWriter& out) { out.Value({}, static_cast<double>(g->Value())); });
  }
  return *std::static_pointer_cast<Gauge>(f->object);
}

ThreadCounter& Registry::AddThreadCounter(std::string_view name, std::string_view help) {
  std::lock_guard lock(mutex_);
  Family* f = ownedFamily(name, help, Type::Counter, Owned::ThreadCounter);
  if (!f) return detach(std::make_shared<ThreadCounter>());
  if (!f->object) {
    auto c = std::make_shared<ThreadCounter>();
    f->object = c;
    f->collectors.emplace_back(0, [c](SampleWriter& out) { out.Count({}, c->Value()); });
  }
  return *std::static_pointer_cast<ThreadCounter>(f->object);
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help, std::vector<double> upperBounds) {
  std::lock_guard lock(mutex_);
  Family* f = ownedFamily(name, help, Type::Histogram, Owned::Histogram);
  if (!f) return detach(std::make_shared<Histogram>(std::move(upperBounds)));
  // Only the first registration sets the buckets; a later call with the same name gets the
  // existing histogram and its upperBounds are ignored.
  if (!f->object) {
    auto h = std::make_shared<Histogram>(std::move(upperBounds));
    f->object = h;
    f->collectors.emplace_back(0, [h](SampleWriter& out) { out.Histogram({}, h->Read()); });
  }
  return *std::static_pointer_cast<Histogram>(f->object);
}

CounterFamily& Registry::AddCounterFamily(std::string_view name, std::string_view help,
                                          std::vector<std::string> labelNames) {
  std::lock_guard lock(mutex_);
  // The label names are checked before ownedFamily runs, so a bad one neither creates nor claims a
  // family.
  bool namesValid = std::all_of(labelNames.begin(), labelNames.end(),
                                [](const std::string& l) { return ValidLabelName(l); });
  Family* f = namesValid ? ownedFamily(name, help, Type::Counter, Owned::CounterFamily) : nullptr;
  if (!f) return detach(std::make_shared<CounterFamily>(std::move(labelNames)));
  if (!f->object) {
    auto c = std::make_shared<CounterFamily>(std::move(labelNames));
    f->object = c;
    f->collectors.emplace_back(0, [c](SampleWriter& out) { c->Collect(out); });
  }
  return *std::static_pointer_cast<CounterFamily>(f->object);
}

Registration Registry::AddCollector(std::string_view name, std::string_view help, Type type, Collect collect) {
  if (!collect || !ValidMetricName(name)) return {};
  std::lock_guard lock(mutex_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), Family{std::string(help), type, Owned::None, nullptr, {}}).first;
  }
  if (it->second.type != type) return {};
  // The id is unique across the registry, not just within the family, which lets remove find a
  // collector without knowing its name.
  std::uint64_t id = nextID_++;
  it->second.collectors.emplace_back(id, std::move(collect));
  return Registration(this, id);
}

Registration Registry::AddGaugeCallback(std::string_view name, std::string_view help, std::function<double()> read) {
  if (!read) return {};
  return AddCollector(name, help, Type::Gauge,
                      [read = std::move(read)](SampleWriter& out) { out.Value({}, read()); });
}

void Registry::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto it = families_.begin(); it != families_.end(); ++it) {
    auto& cs = it->second.collectors;
    auto found = std::find_if(cs.begin(), cs.end(), [id](const auto& c) { return c.first == id; });
    if (found == cs.end()) continue;
    cs.erase(found);
    // An owned family stays, since the code still holds a reference to its series. Erasing the
    // iterator is fine here because the loop is left right after.
    if (cs.empty() && it->second.owned == Owned::None) families_.erase(it);
    return;
  }
}

std::string Registry::Render() const {
  std::lock_guard lock(mutex_);
  std::string out;
  std::vector<Sample> samples;
  for (const auto& [name, family] : families_) {
    samples.clear();
    SampleWriter writer(samples);
    // Sources of one family all write into the same vector, which is what lets merged add them up
    // across collectors.
    for (const auto& [id, collect] : family.collectors) collect(writer);
    bool histogram = family.type == Type::Histogram;
    // A collector that writes what its family's type cannot hold, or labels
    // the format forbids, is left out rather than making the whole scrape
    // unreadable.
    std::erase_if(samples, [&](const Sample& s) { return s.histogram != histogram || !labelsValid(s.labels, histogram); });
    // Skips the HELP and TYPE lines too, so a collector that writes nothing makes its family
    // disappear from this scrape.
    if (samples.empty()) continue;
    auto all = merged(std::move(samples));
    out += "# HELP ";
    out += name;
    out.push_back(' ');
    AppendHelp(out, family.help);
    out += "\n# TYPE ";
    out += name;
    out.push_back(' ');
    out += typeName(family.type);
    out.push_back('\n');
    for (const auto& s : all) appendSample(out, name, s);
    samples = {};
  }
  return out;
}

}  // namespace kestrova::metrics
