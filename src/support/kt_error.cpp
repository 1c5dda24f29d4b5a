#include "support/kt_error.hpp"

#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

namespace kestrova {

namespace {

constexpr std::size_t maxFrames = 64;

}  // namespace

struct KTError::Impl {
  // Guards traces: the same error may be annotated by two tasks that share it.
  mutable std::mutex mutex;
  std::vector<ErrorTrace> traces;  // newest first
  std::atomic<ErrorKind> kind{ErrorKind::Failure};
  // Return addresses only, caller of New first: making an error must stay
  // as cheap as returning one, so nothing is named here. One more slot for
  // the null that ends the list.
  std::array<const void*, maxFrames + 1> frames{};
  std::size_t depth = 0;
};

namespace {

ErrorTrace traceAt(std::string message, const std::source_location& where) {
  return ErrorTrace{where.file_name(), static_cast<int>(where.line()), where.function_name(),
                    std::move(message)};
}

}  // namespace

KTError KTError::New(std::string message, std::source_location where) {
  KTError e;
  e.impl_ = std::make_shared<Impl>();
  // Skip this frame so the stack starts at the caller, as the traces do.
  std::size_t stored = boost::stacktrace::safe_dump_to(1, e.impl_->frames.data(),
                                                       sizeof(e.impl_->frames));
  e.impl_->depth = stored == 0 ? 0 : stored - 1;  // the count includes the closing null
  e.impl_->traces.push_back(traceAt(std::move(message), where));
  return e;
}

KTError KTError::addTrace(std::string message, std::source_location where) const {
  if (!impl_) return New(std::move(message), where);
  std::lock_guard lock(impl_->mutex);
  impl_->traces.insert(impl_->traces.begin(), traceAt(std::move(message), where));
  return *this;
}

ErrorKind KTError::Kind() const {
  return impl_ ? impl_->kind.load(std::memory_order_relaxed) : ErrorKind::Failure;
}

KTError KTError::WithKind(ErrorKind kind) const {
  if (impl_) impl_->kind.store(kind, std::memory_order_relaxed);
  return *this;
}

std::string KTError::Error() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mutex);
  std::string text;
  for (const auto& t : impl_->traces) {
    if (!text.empty()) text += '\n';
    text += t.Message;
  }
  return text;
}

const std::vector<ErrorTrace>& KTError::ErrorTraces() const {
  static const std::vector<ErrorTrace> none;
  return impl_ ? impl_->traces : none;
}

namespace {

// Names frames for the whole process on one thread of its own.
//
// Naming a frame reads the binary's debug information, and Boost.Stacktrace's
// libbacktrace backend keeps what it read per thread, for as long as the
// thread lives (several megabytes each). Named on the threads that log, every
// task worker that ever logged an error would hold a copy of its own, and the
// first errors on each worker would each pay for reading it. Here one thread
// holds the only copy; callers hand it the addresses not named yet and wait.
// Errors come from a small set of call sites, so each address is named once
// per process and later traces cost a look-up.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    // Never destroyed: errors may still be logged while the process exits,
    // and the thread must not outlive its object.
    static auto* instance = new Symbolizer;
    return *instance;
  }

  std::vector<StackTrace> Name(std::span<const void* const> addresses) {
    Request request;
    std::unique_lock lock(mutex_);
    for (const void* address : addresses) {
      if (!names_.contains(address)) request.addresses.push_back(address);
    }
    if (!request.addresses.empty() && startLocked()) {
      queue_.push_back(&request);
      wake_.notify_one();
      done_.wait(lock, [&] { return request.done; });
    }
    std::vector<StackTrace> out;
    out.reserve(addresses.size());
    for (const void* address : addresses) {
      if (auto it = names_.find(address); it != names_.end()) {
        out.push_back(it->second);
      } else if (auto own = request.named.find(address); own != request.named.end()) {
        out.push_back(own->second);  // the cache was full
      } else {
        out.emplace_back();  // no thread to name it: an unnamed frame
      }
    }
    return out;
  }

 private:
  struct Request {
    std::vector<const void*> addresses;
    std::unordered_map<const void*, StackTrace> named;  // written by the naming thread
    bool done = false;                                  // under mutex_
  };

  // Starts the naming thread on first need; false when it cannot be started
  // (the next caller tries again).
  bool startLocked() {
    if (started_) return true;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::exception&) {
      return false;
    }
    return started_;
  }

  static StackTrace name(const void* address) {
    try {
      boost::stacktrace::frame frame(address);
      return StackTrace{frame.source_file(), static_cast<int>(frame.source_line()),
                        frame.name()};
    } catch (const std::exception&) {
      return {};  // out of memory: the frame stays unnamed
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      for (const void* address : request->addresses) {
        if (!request->named.contains(address)) request->named.emplace(address, name(address));
      }
      lock.lock();
      for (const auto& [address, named] : request->named) {
        if (names_.size() >= maxNames) break;
        names_.emplace(address, named);
      }
      request->done = true;
      done_.notify_all();
    }
  }

  static constexpr std::size_t maxNames = 65536;

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  std::unordered_map<const void*, StackTrace> names_;
  bool started_ = false;
};

}  // namespace

std::vector<StackTrace> KTError::StackTraces() const {
  if (!impl_) return {};
  return Symbolizer::Instance().Name(
      std::span<const void* const>(impl_->frames.data(), impl_->depth));
}

}  // namespace kestrova
