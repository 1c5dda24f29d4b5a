// The bounds on encrypted trace files: how many may be written a second,
// and how much of the disk their folder may take. An error storm (a
// misconfigured peer, a platform without credentials) logs every error
// line, but only the first trace files of each second; and however long it
// lasts, the folder never grows past its budget, because the oldest files
// make room for the new ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "support/kt_error.hpp"

namespace kestrova::logging {

struct TraceLimits {
  // Trace files a second, sustained. 0 or below: the default.
  int FilesPerSecond = 10;
  // Trace files written at once after a quiet spell; 0 or below: one
  // second's worth (FilesPerSecond).
  int Burst = 0;
  // The trace folder's size, counted in the 4 KiB blocks its files take.
  std::uintmax_t DiskBytes = std::uintmax_t{256} << 20;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A token bucket: it holds up to Burst tokens, refills at FilesPerSecond,
// and every trace file takes one. Safe for concurrent use.
class TraceRate {
 public:
  explicit TraceRate(const TraceLimits& limits, SteadyClock clock = {});
  // Whether one more trace file may be written now (and takes its token).
  bool Take();
  // New limits; the tokens already held stay, up to the new burst.
  void SetLimits(const TraceLimits& limits);

 private:
  std::chrono::steady_clock::time_point now() const;

  const SteadyClock clock_;
  std::mutex mutex_;  // guards the fields below
  double perSecond_ = 10;
  double burst_ = 10;
  double tokens_ = 10;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
};

// The trace folder: its files oldest first and their total, known from one
// scan of the folder when it is first written to and kept up to date by
// every write after, so that no error rescans it. Files are written by
// this process in time order, so the order of writing is the order of age.
// Only files named "trace_..." count and are ever removed.
class TraceFolder {
 public:
  explicit TraceFolder(std::uintmax_t budget) : budget_(budget) {}

  enum class Outcome { Written, OverBudget, Failed };
  struct Result {
    Outcome outcome = Outcome::Written;
    KTError err;  // Failed: why
    std::uint64_t removed = 0;  // old files removed to make room
  };
  // Writes bytes to dir/name, first removing the oldest files until the
  // folder with the new file fits the budget. A file that alone exceeds
  // the budget is not written (OverBudget). The folder is created when
  // missing (0777). Serialised: one write at a time.
  Result Write(const std::string& dir, const std::string& name, std::string_view bytes);

  void SetBudget(std::uintmax_t budget);
  // The folder's size as counted, for the metrics.
  std::uintmax_t Total() const;

  // What one file of size bytes counts for.
  static std::uintmax_t Cost(std::uintmax_t size);

 private:
  struct File {
    std::string path;
    std::uintmax_t cost;
  };
  // Reads dir afresh (creating it when missing); under mutex_.
  KTError scan(const std::string& dir);
  // Removes the oldest files until extra more bytes fit; under mutex_.
  std::uint64_t makeRoom(std::uintmax_t extra);

  mutable std::mutex mutex_;  // guards everything below; held through a write
  std::uintmax_t budget_;
  std::string dir_;  // the folder files_ describes; empty before the first scan
  std::deque<File> files_;  // oldest first
  std::uintmax_t total_ = 0;
};

}  // namespace kestrova::logging
