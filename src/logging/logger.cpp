/*
 * Keeps one line writer per category and decides when written lines reach their files. Print and
 * PrintAt look the category up, shorten session ids and pass the line to LineLogger::Write, which
 * flushes at once or, inside a flush scope, puts the logger on a per-thread pending list. The end
 * of the outermost FlushScope empties that list or, on an event loop's thread, a posted flush
 * does. A category has to be created first, as lines for an unknown one are dropped.
 */
#include "logging/logger.hpp"

#include <vector>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logging/session_ids.hpp"
#include "support/json.hpp"

namespace kestrova::logging {

void LineLogger::Write(std::string_view message) {
  bool deferred = FlushScope::Open();
  // A failed write loses only what it carried; the next one tries again.
  (void)writer_->Write(message, !deferred);
  if (!deferred) return;
  if (auto self = weak_from_this().lock()) {
    FlushScope::defer(self);
  } else {
    Flush();  // not shared, so it cannot wait for the scope
  }
}

void LineLogger::Flush() { (void)writer_->Flush(); }

namespace {

// These four are per thread, so they need no lock, and a scope affects just the lines its own
// thread writes.
thread_local int flushDepth = 0;
thread_local std::vector<std::weak_ptr<LineLogger>> flushPending;
thread_local const LoopFlushScope::Poster* loopPoster = nullptr;
thread_local bool loopFlushPosted = false;

void flushPendingNow() {
  // Taking the list out first lets defer add to flushPending during the loop without disturbing
  // it. Loggers destroyed meanwhile fail to lock and are skipped.
  auto pending = std::move(flushPending);
  flushPending.clear();
  for (auto& weak : pending) {
    if (auto logger = weak.lock()) logger->Flush();
  }
}

void flushLoopTurn() {
  // Cleared before flushing, so that a line deferred from here on posts a flush of its own.
  loopFlushPosted = false;
  flushPendingNow();
}

}  // namespace

FlushScope::FlushScope() { ++flushDepth; }

FlushScope::~FlushScope() {
  // On a loop's thread the flush is already posted.
  if (--flushDepth > 0 || loopPoster) return;
  flushPendingNow();
}

bool FlushScope::Open() { return flushDepth > 0 || loopPoster; }

void FlushScope::defer(const std::shared_ptr<LineLogger>& logger) {
  if (loopPoster && !loopFlushPosted) {
    loopFlushPosted = true;
    (*loopPoster)(&flushLoopTurn);
  }
  for (const auto& weak : flushPending) {
    // Neither owner ordering before the other means the same logger, so many lines to one file
    // lead to one flush.
    if (!weak.owner_before(logger) && !logger.owner_before(weak)) return;
  }
  flushPending.push_back(logger);
}

LoopFlushScope::LoopFlushScope(Poster post) : post_(std::move(post)), outer_(loopPoster) {
  loopPoster = &post_;
}

LoopFlushScope::~LoopFlushScope() {
  loopPoster = outer_;
  // The loop may have stopped before running the posted flush, so the waiting lines are written
  // here.
  loopFlushPosted = false;
  flushPendingNow();
}

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

KTError Logger::CreateLogger(std::string_view category, std::string_view dir, std::string_view file,
                             std::string_view retention) {
  if (category.empty() || dir.empty() || file.empty()) return KTError::New("invalid arguments");
  int days = 14;
  if (!retention.empty()) {
    auto n = support::ParseInt64(retention);
    if (!n) {
      return KTError::Newf("strconv.Atoi: parsing \"{}\": invalid syntax", retention);
    }
    if (*n >= 1000) return KTError::New("FileRetentionPeriod is less than 999");
    days = static_cast<int>(*n);
  }
  std::string dirPath(dir);
  if (dirPath.back() != '/') dirPath.push_back('/');

  std::lock_guard lock(mutex_);
  // A repeated creation succeeds and leaves the first file and retention in place. The exclusive
  // lock spans check and insertion, so two threads cannot both open a category.
  if (loggers_.count(category)) return {};
  std::error_code ec;
  std::filesystem::create_directories(dirPath, ec);
  if (ec) return KTError::Newf("mkdir {}: {}", dirPath, ec.message());
  if (chmod(dirPath.c_str(), 0777) != 0) {
    return KTError::Newf("chmod {}: {}", dirPath, std::strerror(errno));
  }
  auto writer = std::make_unique<Writer>(dirPath, std::string(file), std::string(category), days);
  // Shared ownership is what lets Write find itself through weak_from_this and wait for a scope.
  loggers_.emplace(std::string(category), std::make_shared<LineLogger>(std::move(writer)));
  return {};
}

LineLogger* Logger::GetWriter(std::string_view category) {
  std::shared_lock lock(mutex_);
  auto it = loggers_.find(category);
  // The raw pointer is used after the lock is released; it stays valid because only ResetForTest
  // removes entries.
  return it == loggers_.end() ? nullptr : it->second.get();
}

bool Logger::Has(std::string_view category) { return GetWriter(category) != nullptr; }

bool Logger::Print(std::string_view category, std::string_view text) {
  auto* l = GetWriter(category);
  if (!l) return false;
  std::string shortened;
  l->Write(RedactForPlainLog(text, shortened) ? std::string_view(shortened) : text);
  return true;
}

void Logger::PrintAt(std::string_view category, const std::source_location& where,
                     std::string_view text) {
  auto* l = GetWriter(category);
  if (!l) return;
  std::string line = fmt::format("{}:{}: {}", where.file_name(), where.line(), text);
  std::string shortened;
  l->Write(RedactForPlainLog(line, shortened) ? shortened : line);
}

void Logger::ResetForTest() {
  std::lock_guard lock(mutex_);
  loggers_.clear();
}

}  // namespace kestrova::logging
