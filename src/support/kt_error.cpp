#include "support/kt_error.hpp"

#include <boost/stacktrace.hpp>

#include <mutex>
#include <unordered_map>

namespace kestrova {

struct KTError::Impl {
  // Guards traces: the same error may be annotated by two tasks that share it.
  mutable std::mutex mutex;
  std::vector<ErrorTrace> traces;  // newest first
  boost::stacktrace::stacktrace stack;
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
  e.impl_->stack = boost::stacktrace::stacktrace(1, 64);
  e.impl_->traces.push_back(traceAt(std::move(message), where));
  return e;
}

KTError KTError::addTrace(std::string message, std::source_location where) const {
  if (!impl_) return New(std::move(message), where);
  std::lock_guard lock(impl_->mutex);
  impl_->traces.insert(impl_->traces.begin(), traceAt(std::move(message), where));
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

// Naming a frame reads the binary's debug information, which costs
// milliseconds; errors come from a small set of call sites, so each address
// is named once per process.
StackTrace resolveFrame(const boost::stacktrace::frame& frame) {
  static std::mutex mutex;
  static std::unordered_map<const void*, StackTrace> names;
  {
    std::lock_guard lock(mutex);
    if (auto it = names.find(frame.address()); it != names.end()) return it->second;
  }
  StackTrace named{frame.source_file(), static_cast<int>(frame.source_line()), frame.name()};
  std::lock_guard lock(mutex);
  if (names.size() < 65536) names.emplace(frame.address(), named);
  return named;
}

}  // namespace

std::vector<StackTrace> KTError::StackTraces() const {
  std::vector<StackTrace> out;
  if (!impl_) return out;
  for (const auto& frame : impl_->stack) out.push_back(resolveFrame(frame));
  return out;
}

}  // namespace kestrova
