/*
 * Buffers stamped log lines in memory and lets one thread at a time write them to the file. Write
 * appends under the mutex; if nobody is writing, the caller takes the writer role and drains the
 * buffer, otherwise the present writer picks the line up. The first line past local midnight waits
 * for that role to be free, writes out the older lines and rotates under the lock. Rotation
 * renames the file by date, deletes expired ones and opens a new one.
 */
#include "logging/writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "support/text.hpp"

namespace kestrova::logging {

namespace {

using std::chrono::system_clock;

std::tm localTm(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

KTError errnoError(std::string_view what, const std::string& path) {
  return KTError::Newf("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

// Moves the calendar day on rather than adding 24 hours, so days of 23 or 25 hours come out right.
// mktime normalises the overflow, turning 32 January into 1 February, and the -1 makes it work out
// daylight saving for the new date.
system_clock::time_point NextLocalMidnight(system_clock::time_point t) {
  std::tm tm = localTm(t);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

Writer::Writer(std::string dir, std::string file, std::string mode, int retentionDays, Clock clock)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      mode_(std::move(mode)),
      fileRetentionPeriod_(retentionDays),
      clock_(std::move(clock)) {
  // The file itself is opened only by the first write; now() needs clock_, which is initialised by
  // this point.
  nextRotate_ = NextLocalMidnight(now());
}

Writer::~Writer() {
  {
    std::unique_lock lock(mutex_);
    // fd_ belongs to the writing thread, so it must be done before the rest is written and the
    // descriptor closed.
    idle_.wait(lock, [this] { return !writing_; });
    if (!pending_.empty()) (void)writeAll(pending_);
  }
  if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point Writer::now() const { return clock_ ? clock_() : system_clock::now(); }

system_clock::time_point Writer::NextRotate() const {
  std::lock_guard lock(mutex_);
  return nextRotate_;
}

KTError Writer::open() {
  // The two are joined as they stand, so dir_ has to end with a slash.
  std::string path = dir_ + file_;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return errnoError("open", path);
  fchmod(fd_, 0644);  // open leaves the mode to the umask
  return {};
}

KTError Writer::writeAll(std::string_view bytes) {
  // After a failed open fd_ stays negative, so the next call tries again.
  if (fd_ < 0) {
    if (auto err = open()) return err;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Treating 0 as an error keeps the loop from spinning without progress.
    if (n <= 0) return errnoError("write", dir_ + file_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

KTError Writer::rotate(system_clock::time_point t) {
  // rotation() renames the file by path, so one must exist even if nothing was written yet.
  if (fd_ < 0) {
    if (auto err = open()) return err;
  }
  // Moved on before the steps that can fail, so that a failed close or rename is not repeated for
  // every line until the next midnight.
  nextRotate_ = NextLocalMidnight(t);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return errnoError("close", dir_ + file_);
  if (auto err = rotation()) return err;
  return open();
}

KTError Writer::Write(std::string_view message, bool flush) {
  std::unique_lock lock(mutex_);
  // Stamped under the lock, so that the stamps in the file never go back.
  auto t = now();
  if (t >= nextRotate_) {
    // The wait releases the mutex, so other threads may append lines or rotate meanwhile.
    idle_.wait(lock, [this] { return !writing_; });
    // Lines stamped before midnight still go to the old file. Once a day,
    // so the write is done under the lock.
    if (!pending_.empty()) {
      (void)writeAll(pending_);
      pending_.clear();
    }
    // Another thread may have rotated while this one waited.
    if (t >= nextRotate_) {
      if (auto err = rotate(t)) return err;
    }
  }
  pending_.push_back('[');
  support::AppendLocalTimeMillis(pending_, t);
  pending_.append("] ");
  pending_.append(message);
  if (message.empty() || message.back() != '\n') pending_.push_back('\n');
  // A thread in drain looks at pending_ again before it gives up the role, so a line left here is
  // not forgotten.
  if (!flush || writing_) return {};
  writing_ = true;
  return drain(lock);
}

KTError Writer::Flush() {
  std::unique_lock lock(mutex_);
  if (writing_ || pending_.empty()) return {};
  writing_ = true;
  return drain(lock);
}

KTError Writer::drain(std::unique_lock<std::mutex>& lock) {
  KTError result;
  while (!pending_.empty()) {
    // Swapping under the lock hands over the whole batch without copying, and other threads go on
    // appending to the emptied pending_.
    std::swap(out_, pending_);
    lock.unlock();
    if (auto err = writeAll(out_)) result = err;
    out_.clear();
    // A burst leaves a large buffer behind; give it back.
    if (out_.capacity() > (1u << 20)) std::string().swap(out_);
    lock.lock();
  }
  // Cleared under the same lock that saw pending_ empty; otherwise a line appended in between
  // would wait for the next flush.
  writing_ = false;
  idle_.notify_all();
  return result;
}

KTError Writer::rotation() {
  auto t = now();
  std::vector<std::string> names;
  DIR* d = opendir(dir_.c_str());
  if (!d) return errnoError("open directory", dir_);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.find(file_) == std::string::npos) continue;
    struct stat st {};
    if (stat((dir_ + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  // Sorting puts the bare name before its dated forms, and those in date order. The deletion loop
  // relies on both: it starts at the second entry and stops at the first date that is recent
  // enough.
  std::sort(names.begin(), names.end());

  // The file holds the lines of the day before: a rotation at 00:00:05 on 2 March 2024 gives the
  // suffix 20240301.
  std::tm y = localTm(t - std::chrono::hours(24));
  std::string rotated =
      fmt::format("{}{}.{:04}{:02}{:02}", dir_, file_, y.tm_year + 1900, y.tm_mon + 1, y.tm_mday);
  if (std::rename((dir_ + file_).c_str(), rotated.c_str()) != 0) {
    return errnoError("rename", dir_ + file_);
  }

  // With 14 days, in UTC, a rotation at 00:00:05 on 16 March has its cutoff at 00:00:05 on 1
  // March: the file dated 1 March goes and the one dated 2 March stays.
  auto cutoff = t - std::chrono::hours(24) * (fileRetentionPeriod_ + 1);
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string date = name.substr(dot + 1);
    // Eight digits are required before the std::stoi calls, which throw on text that is not a
    // number.
    if (date.size() != 8 || !std::all_of(date.begin(), date.end(), ::isdigit)) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(date.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(date.substr(6, 2));
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) continue;
    auto day = system_clock::from_time_t(timegm(&tm));  // midnight UTC of that day
    if (day >= cutoff) break;
    if (std::remove((dir_ + name).c_str()) != 0) return errnoError("remove", dir_ + name);
  }
  return {};
}

}  // namespace kestrova::logging
