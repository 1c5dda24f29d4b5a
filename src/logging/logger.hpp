// The logger registry: one rotating file per category ("info", "error",
// "debug"). Filled during start-up, only read afterwards.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/writer.hpp"
#include "support/kt_error.hpp"

namespace kestrova::logging {

// A category's file. Other writers of the same file (the access log) must
// write through Write too, so that their lines keep their place.
class LineLogger : public std::enable_shared_from_this<LineLogger> {
 public:
  explicit LineLogger(std::unique_ptr<Writer> w) : writer_(std::move(w)) {}
  // Adds a line end when the message lacks one; one line, one timestamp.
  // From any thread.
  void Write(std::string_view message);
  Writer& GetWriter() { return *writer_; }
  // Hands buffered lines to the file.
  void Flush();

 private:
  std::unique_ptr<Writer> writer_;  // thread-safe itself, rotation included
};

// While a FlushScope lives on a thread, the lines that thread writes to
// log files wait in the file's buffer and reach the file when the
// outermost scope ends (or with the next line another thread writes there,
// whichever comes first). The order of lines in a file never changes; a
// request's several lines cost one system call instead of one each. On a
// thread inside a LoopFlushScope the lines wait for the loop's flush
// instead, which comes no earlier than the end of the scope.
class FlushScope {
 public:
  FlushScope();
  ~FlushScope();
  FlushScope(const FlushScope&) = delete;
  FlushScope& operator=(const FlushScope&) = delete;
  // Whether lines written on this thread now wait.
  static bool Open();

 private:
  friend class LineLogger;
  static void defer(const std::shared_ptr<LineLogger>& logger);
};

// For the thread that runs an event loop, for as long as it runs it: the
// lines the thread writes wait in their files' buffers, and the first of
// them in a turn of the loop posts one flush to the loop, behind the events
// at hand. A busy loop's lines of many events then cost one write per file
// and turn. post must run the function it is given on this same thread
// (the loop's own post does). The lines still waiting are written when the
// scope ends.
class LoopFlushScope {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  explicit LoopFlushScope(Poster post);
  ~LoopFlushScope();
  LoopFlushScope(const LoopFlushScope&) = delete;
  LoopFlushScope& operator=(const LoopFlushScope&) = delete;

 private:
  Poster post_;
  const Poster* outer_;  // the scope this one hides, restored at its end
};

class Logger {
 public:
  static Logger& Instance();

  KTError CreateLogger(std::string_view category, std::string_view dir, std::string_view file,
                       std::string_view retention);
  // Writes the text when the category exists; returns whether it did.
  // Login session ids in it are shortened (session_ids.hpp), here and in
  // PrintAt: the lines are plain text for many readers.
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
