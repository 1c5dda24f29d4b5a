// The logger registry: one rotating file per category ("info", "error",
// "debug"). Filled during start-up, only read afterwards.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/writer.hpp"
#include "support/kt_error.hpp"

namespace kestrova::logging {

// A category's file and the lock that serialises every write to it. Other
// writers of the same file (the access log) must write through Write too.
class LineLogger : public std::enable_shared_from_this<LineLogger> {
 public:
  explicit LineLogger(std::unique_ptr<Writer> w) : writer_(std::move(w)) {}
  // Adds a line end when the message lacks one; one write, one timestamp.
  void Write(std::string_view message);
  Writer& GetWriter() { return *writer_; }
  // Hands buffered lines to the file.
  void Flush();

 private:
  std::mutex mutex_;  // guards writer_, including its rotation
  std::unique_ptr<Writer> writer_;
};

// While a FlushScope lives on a thread, the lines that thread writes to
// log files wait in the file's buffer and reach the file when the
// outermost scope ends (or with the next line another thread writes there,
// whichever comes first). The order of lines in a file never changes; a
// request's several lines cost one system call instead of one each.
class FlushScope {
 public:
  FlushScope();
  ~FlushScope();
  FlushScope(const FlushScope&) = delete;
  FlushScope& operator=(const FlushScope&) = delete;
  static bool Open();

 private:
  friend class LineLogger;
  static void defer(const std::shared_ptr<LineLogger>& logger);
};

class Logger {
 public:
  static Logger& Instance();

  KTError CreateLogger(std::string_view category, std::string_view dir, std::string_view file,
                       std::string_view retention);
  // Writes the text when the category exists; returns whether it did.
  bool Print(std::string_view category, std::string_view text);
  // "%s:%d: %s" with the position of the caller's code.
  void PrintAt(std::string_view category, const std::source_location& where, std::string_view text);
  LineLogger* GetWriter(std::string_view category);
  bool Has(std::string_view category);

  // For tests: forget every category.
  void ResetForTest();

 private:
  // Guards loggers_ while start-up fills it. Shared for the look-up that
  // every log line makes, so that threads logging at once never queue here.
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<LineLogger>, std::less<>> loggers_;
};

}  // namespace kestrova::logging
