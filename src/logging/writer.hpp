// The rotating file writer: one file per category, renamed to
// file.YYYYMMDD at the first write after local midnight, with rotated files
// older than the retention period deleted.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "support/kt_error.hpp"

namespace kestrova::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Writer {
 public:
  Writer(std::string dir, std::string file, std::string mode, int retentionDays, Clock clock = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes "[time] " and the message in one write. Not thread-safe: the
  // owning LineLogger serialises calls. flush false: the line may wait in
  // the buffer until Flush or the next flushed line.
  KTError Write(std::string_view message, bool flush = true);
  KTError Flush();

  const std::string& Dir() const { return dir_; }
  const std::string& File() const { return file_; }
  int RetentionDays() const { return fileRetentionPeriod_; }
  std::chrono::system_clock::time_point NextRotate() const { return nextRotate_; }

 private:
  KTError open();
  KTError rotation();
  std::chrono::system_clock::time_point now() const;

  std::FILE* stream_ = nullptr;
  std::string dir_;
  std::string file_;
  std::string mode_;
  std::chrono::hours rotateInterval_{24};
  std::chrono::system_clock::time_point nextRotate_;
  int fileRetentionPeriod_ = 14;
  Clock clock_;
};

// Today's local midnight plus 24 hours, i.e. the next local midnight.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point t);

}  // namespace kestrova::logging
