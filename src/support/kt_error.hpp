// KTError: the error value of the whole program. Returned beside results,
// never thrown. Copies share one error, so a trace added by any holder is
// seen by all of them ("all returned errors are references to one Error").
#pragma once

#include <fmt/core.h>

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

struct StackTrace {
  std::string File;
  int Line = 0;
  std::string Function;
};

struct ErrorTrace {
  std::string File;
  int Line = 0;
  std::string Function;
  std::string Message;
};

// A format string that remembers where it was written, so that variadic
// functions can still capture their caller's position.
struct FormatAt {
  fmt::string_view format;
  std::source_location where;

  template <class S>
    requires std::is_convertible_v<const S&, fmt::string_view>
  FormatAt(const S& f, std::source_location w = std::source_location::current())  // NOLINT
      : format(f), where(w) {}
};

// What kind of failure an error reports, for the callers that act on the
// difference rather than only log it.
enum class ErrorKind : unsigned char {
  // The operation itself failed (a query the server refused, bad input);
  // trying again gives the same answer.
  Failure,
  // The service behind the operation could not be reached (refused,
  // timed out, broken or shutting down); the same call may succeed later.
  Unavailable,
  // The input needs more than its allowance (a body whose decoding would
  // pass its memory budget); the same input always will.
  TooLarge,
};

class KTError {
 public:
  KTError() = default;  // nothing: success

  explicit operator bool() const { return impl_ != nullptr; }

  // The traces' messages, newest first, one per line.
  std::string Error() const;
  const std::vector<ErrorTrace>& ErrorTraces() const;
  // The stack where the error was made, caller first. Only the frames'
  // addresses are kept with the error; they are named here, by the one
  // thread of the process that reads the binary's debug information (see
  // kt_error.cpp), and each address once.
  std::vector<StackTrace> StackTraces() const;

  static KTError New(std::string message,
                     std::source_location where = std::source_location::current());
  template <class... Args>
  static KTError Newf(FormatAt f, Args&&... args) {
    return New(fmt::vformat(f.format, fmt::make_format_args(args...)), f.where);
  }

  // Puts a trace in front of the existing ones and returns the same error.
  // On an empty error it starts a new one, so a caller never loses context.
  template <class... Args>
  KTError AddErrorTrace(FormatAt f, Args&&... args) const {
    return addTrace(fmt::vformat(f.format, fmt::make_format_args(args...)), f.where);
  }

  // The kind travels with the error through every trace added to it; a
  // new error made from another one's text starts as Failure again, so a
  // layer that re-words an error passes the kind on with WithKind.
  ErrorKind Kind() const;
  // Sets the kind on this error (shared by its copies) and returns it.
  KTError WithKind(ErrorKind kind) const;

  bool operator==(const KTError& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  KTError addTrace(std::string message, std::source_location where) const;
  std::shared_ptr<Impl> impl_;
};

// A value and an error together; several operations return both.
template <class T>
struct Result {
  T value{};
  KTError err;
};

}  // namespace kestrova

template <>
struct fmt::formatter<kestrova::KTError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kestrova::KTError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? e.Error() : std::string("<nil>"), ctx);
  }
};
