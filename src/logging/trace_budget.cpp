/*
 * Bounds the trace files in two independent ways: a token bucket decides whether another file may
 * be written now, and a folder ledger keeps the disk space taken within a budget. The ledger is
 * filled by one scan when a folder is first written to, then adjusted by each write, so its total
 * is a count kept in memory and not a fresh reading of the disk. Each write checks the new file
 * against the whole budget, removes the oldest files to make room, and only then writes. The
 * bucket and the ledger each have their own mutex.
 */
#include "logging/trace_budget.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kestrova::logging {

namespace {

constexpr std::uintmax_t blockSize = 4096;
constexpr std::string_view tracePrefix = "trace_";

// Both limits fall back separately: Burst 0 with FilesPerSecond 25 gives a burst of 25, and with
// both at 0 the default rate of 10 serves for both.
double burstOf(const TraceLimits& limits) {
  if (limits.Burst > 0) return limits.Burst;
  return limits.FilesPerSecond > 0 ? limits.FilesPerSecond : TraceLimits{}.FilesPerSecond;
}

double rateOf(const TraceLimits& limits) {
  return limits.FilesPerSecond > 0 ? limits.FilesPerSecond : TraceLimits{}.FilesPerSecond;
}

// Reports a failed open apart from a failed write. With openErrno 0 the file exists, even if the
// returned error says that its content is incomplete, and the caller must then count it.
KTError writeFile(const std::string& path, std::string_view bytes, int& openErrno) {
  openErrno = 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    openErrno = errno;
    return KTError::Newf("open {}: {}", path, std::strerror(errno));
  }
  KTError result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so each round continues from done.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = KTError::Newf("write {}: {}", path, std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return result;
}

}  // namespace

TraceRate::TraceRate(const TraceLimits& limits, SteadyClock clock) : clock_(std::move(clock)) {
  SetLimits(limits);
  // SetLimits caps the tokens at their initial 10, so a burst of 50 would start with only 10;
  // setting them afterwards starts the bucket full.
  tokens_ = burst_;
}

std::chrono::steady_clock::time_point TraceRate::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void TraceRate::SetLimits(const TraceLimits& limits) {
  std::lock_guard lock(mutex_);
  perSecond_ = rateOf(limits);
  burst_ = burstOf(limits);
  // A lower burst takes effect at once, while a higher one grants no tokens by itself; they come
  // with the passing time.
  tokens_ = std::min(tokens_, burst_);
}

bool TraceRate::Take() {
  auto t = now();
  std::lock_guard lock(mutex_);
  if (!started_) {
    started_ = true;
  } else if (t > last_) {
    std::chrono::duration<double> passed = t - last_;
    // Fractions are kept: at 10 files a second, 0.25 s adds 2.5 tokens, enough for two files with
    // half a token left towards the next.
    tokens_ = std::min(burst_, tokens_ + passed.count() * perSecond_);
  }
  // A clock that went back refills nothing and is followed from there.
  last_ = t;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// Rounds up to whole blocks: 4096 bytes cost 4096, and 4097 cost 8192.
std::uintmax_t TraceFolder::Cost(std::uintmax_t size) {
  // An empty file (a failed encryption) still takes its directory entry
  // and inode; count it as one block too.
  return std::max<std::uintmax_t>(1, (size + blockSize - 1) / blockSize) * blockSize;
}

// Removes nothing itself; a smaller budget is enforced by the next Write that needs room.
void TraceFolder::SetBudget(std::uintmax_t budget) {
  std::lock_guard lock(mutex_);
  budget_ = budget;
}

std::uintmax_t TraceFolder::Total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

KTError TraceFolder::scan(const std::string& dir) {
  namespace fs = std::filesystem;
  // Cleared first and set again only at the end, so that after a failed scan the next Write to a
  // named folder scans again instead of relying on a partial list.
  dir_.clear();
  files_.clear();
  total_ = 0;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return KTError::Newf("mkdir {}: {}", dir, ec.message());
  // The umask can narrow the mode given at creation, so it is set explicitly.
  if (::chmod(dir.c_str(), 0777) != 0) {
    return KTError::Newf("chmod {}: {}", dir, std::strerror(errno));
  }
  struct Found {
    fs::file_time_type mtime;
    std::string path;
    std::uintmax_t cost;
  };
  std::vector<Found> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (!entry.path().filename().string().starts_with(tracePrefix)) continue;
    // Kept apart from ec: a file that vanishes during the scan is skipped, while an error in
    // reading the folder itself ends the scan.
    std::error_code entryErr;
    if (!entry.is_regular_file(entryErr) || entryErr) continue;
    auto size = entry.file_size(entryErr);
    if (entryErr) continue;
    auto mtime = entry.last_write_time(entryErr);
    if (entryErr) continue;
    found.push_back({mtime, entry.path().string(), Cost(size)});
  }
  if (ec) return KTError::Newf("read {}: {}", dir, ec.message());
  // Oldest first; the names break ties (the same log name and time stamp
  // then order by their time-ordered event identifiers).
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
  });
  for (auto& f : found) {
    total_ += f.cost;
    files_.push_back({std::move(f.path), f.cost});
  }
  dir_ = dir;
  return {};
}

// Write has already checked that extra alone fits the budget. With a budget of 12288, a total of
// 12288 and extra 4096, removing one file of 4096 is enough.
std::uint64_t TraceFolder::makeRoom(std::uintmax_t extra) {
  std::uint64_t removed = 0;
  while (!files_.empty() && total_ + extra > budget_) {
    // Gone already (an operator cleaning up) is as good as removed.
    ::unlink(files_.front().path.c_str());
    total_ -= files_.front().cost;
    files_.pop_front();
    ++removed;
  }
  return removed;
}

TraceFolder::Result TraceFolder::Write(const std::string& dir, const std::string& name,
                                       std::string_view bytes) {
  std::lock_guard lock(mutex_);
  Result result;
  if (dir != dir_) {
    if (auto err = scan(dir)) return {Outcome::Failed, err, 0};
  }
  const std::uintmax_t cost = Cost(bytes.size());
  // Must come before makeRoom, or a file that can never fit would first empty the folder.
  if (cost > budget_) {
    result.outcome = Outcome::OverBudget;
    return result;
  }
  result.removed = makeRoom(cost);

  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  int openErrno = 0;
  auto err = writeFile(path, bytes, openErrno);
  if (openErrno == ENOENT) {
    // The folder was removed under us, and our files with it: start over.
    if (auto scanErr = scan(dir)) return {Outcome::Failed, scanErr, result.removed};
    err = writeFile(path, bytes, openErrno);
  }
  if (openErrno == 0) {
    // Written or not in full, the file is there and takes its place.
    files_.push_back({std::move(path), cost});
    total_ += cost;
  }
  if (err) {
    result.outcome = Outcome::Failed;
    result.err = err;
  }
  return result;
}

}  // namespace kestrova::logging
