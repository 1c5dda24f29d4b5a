// The rotating file writer: one file per category, renamed to
// file.YYYYMMDD at the first write after local midnight, with rotated files
// older than the retention period deleted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "support/kt_error.hpp"

namespace kestrova::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Safe to call from any thread. A line is stamped and appended to the
// buffer under mutex_; the write(2) of the buffer happens outside it, by one
// thread at a time, so threads logging at once only queue for the append.
class Writer {
 public:
  Writer(std::string dir, std::string file, std::string mode, int retentionDays, Clock clock = {});
  // Writes what is still buffered.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends "[time] " and the message, with a line end when the message
  // lacks one. flush false: the line may wait in the buffer until Flush or
  // the next flushed line. With flush, the line is in the file on return
  // unless another thread is writing, which then takes it along. A failed
  // write loses what it carried; the next one tries again.
  KTError Write(std::string_view message, bool flush = true);
  KTError Flush();

  const std::string& Dir() const { return dir_; }
  const std::string& File() const { return file_; }
  int RetentionDays() const { return fileRetentionPeriod_; }
  std::chrono::system_clock::time_point NextRotate() const;

 private:
  // Writes pending_ until it stays empty, then gives up the writer role.
  // Called holding the role and the lock; the lock is let go for each write.
  KTError drain(std::unique_lock<std::mutex>& lock);
  // By the writer role, or under the lock while nobody holds the role.
  KTError writeAll(std::string_view bytes);
  KTError rotate(std::chrono::system_clock::time_point t);
  KTError open();
  KTError rotation();
  std::chrono::system_clock::time_point now() const;

  mutable std::mutex mutex_;      // guards pending_, writing_, nextRotate_
  std::condition_variable idle_;  // signalled when writing_ turns false
  std::string pending_;           // stamped lines not yet handed to write(2)
  // One thread at a time writes; it alone touches fd_ and out_. Rotation
  // waits until nobody writes and then runs under the lock, so it comes
  // after every earlier line and before every later one.
  bool writing_ = false;
  std::string out_;  // the lines being written; kept to reuse its memory
  int fd_ = -1;
  std::string dir_;
  std::string file_;
  std::string mode_;
  std::chrono::system_clock::time_point nextRotate_;
  int fileRetentionPeriod_ = 14;
  Clock clock_;
};

// Today's local midnight plus 24 hours, i.e. the next local midnight.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point t);

}  // namespace kestrova::logging
