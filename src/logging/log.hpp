// The log facade. Info and Error lines go to their category files (or to
// standard output before the logs are set up); every Error line carries a
// fresh event identifier and, with a KTError, leaves an encrypted trace file.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::logging {

// Values printed one after another, a blank between two values only where
// neither is a text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool prevText = true, first = true;
  (
      [&] {
        using T = std::decay_t<Args>;
        constexpr bool isText = std::is_convertible_v<T, std::string_view>;
        if (!first && !isText && !prevText) out.push_back(' ');
        if constexpr (isText)
          out += std::string_view(args);
        else
          support::AppendPlusV(out, args);
        prevText = isText;
        first = false;
      }(),
      ...);
  return out;
}

void InfoText(std::string_view name, std::string_view text);
KTError ErrorText(std::string_view name, const KTError& err, std::string_view text);
void DebugText(const std::source_location& where, std::string_view text);

template <class... Args>
void Info(std::string_view name, const Args&... values) {
  InfoText(name, Sprint(values...));
}

template <class... Args>
void Infof(std::string_view name, fmt::format_string<Args...> f, Args&&... args) {
  InfoText(name, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
KTError Error(std::string_view name, const KTError& err, const Args&... values) {
  return ErrorText(name, err, Sprint(values...));
}

template <class... Args>
KTError Errorf(std::string_view name, const KTError& err, fmt::format_string<Args...> f,
               Args&&... args) {
  return ErrorText(name, err, fmt::format(f, std::forward<Args>(args)...));
}

inline void Debug(std::string_view text,
                  std::source_location where = std::source_location::current()) {
  DebugText(where, text);
}

template <class... Args>
void Debugf(FormatAt f, Args&&... args) {
  DebugText(f.where, fmt::vformat(f.format, fmt::make_format_args(args...)));
}

// Whether debug lines are written at all; callers skip building costly
// parameter dumps when not.
bool DebugEnabled();

// The log block of the configuration, as SetUp needs it.
struct Appender {
  std::string Category;
  std::string Filename;
};

// Opens the category files named by the appenders under the executable's
// directory. debugRequested: the positional argument "debug" was given.
KTError SetUp(const std::vector<Appender>& appenders, bool debugRequested);
// Same, relative to a given base directory (ends with "/").
KTError SetUpUnder(const std::string& base, const std::vector<Appender>& appenders,
                   bool debugRequested);

// Called after an Error line with a KTError was written (the trace file).
// Returns an error to be reported as "failed to output trace log".
using TraceHook =
    std::function<KTError(const std::string& id, std::string_view name, const KTError&)>;
// Asked before such a line is written: empty when its trace file is to be
// written, else why it is skipped (a fixed text, "rate limit"), which the
// line then says; the hook is not called for it.
using TraceAdmission = std::function<std::string_view()>;
// admit empty: every trace file is written.
void SetTraceHook(TraceHook hook, TraceAdmission admit = {});

// The running executable's full path.
Result<std::string> ExecutablePath();
// The directory of the running executable, ending without "/".
Result<std::string> ExecutableDir();

}  // namespace kestrova::logging
