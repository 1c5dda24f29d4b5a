/*
 * Formats log lines, hands them to the shared Logger and falls back to standard output when it
 * does not take them. Error lines get a fresh event id, under which an installed hook can write a
 * trace. SetUp works out a file for each configured category, relative names being taken from the
 * executable's directory, and creates the loggers.
 */
#include "logging/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "logging/logger.hpp"
#include "logging/session_ids.hpp"
#include "support/text.hpp"

namespace kestrova::logging {

namespace {

// Function-local statics are built on first use, so code that logs during static initialization
// finds them ready. This mutex guards the hook and its admission check, which are replaced and
// read as a pair.
std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
TraceHook& traceHook() {
  static TraceHook hook;
  return hook;
}
TraceAdmission& traceAdmission() {
  static TraceAdmission admit;
  return admit;
}

// "[name] text": every request writes lines of this shape, so no general
// formatter for them.
std::string bracketed(std::string_view name, std::string_view text) {
  std::string line;
  // The 3 covers two brackets and a blank: "db" and "up" make the 7 characters of "[db] up".
  line.reserve(name.size() + text.size() + 3);
  line.push_back('[');
  line.append(name).append("] ").append(text);
  return line;
}

}  // namespace

void SetTraceHook(TraceHook hook, TraceAdmission admit) {
  std::lock_guard lock(hookMutex());
  traceHook() = std::move(hook);
  traceAdmission() = std::move(admit);
}

void InfoText(std::string_view name, std::string_view text) {
  std::string line = name.empty() ? std::string(text) : bracketed(name, text);
  if (!Logger::Instance().Print("info", line)) {
    // Before the logs exist: the bare values, without the name. A line end
    // is added when missing so that consecutive messages stay apart.
    std::string shortened;
    // text becomes a view of shortened, which therefore has to outlive the writes below.
    if (RedactForPlainLog(text, shortened)) text = shortened;
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

KTError ErrorText(std::string_view name, const KTError& err, std::string_view text) {
  std::string id = support::NewEventID();
  TraceHook hook;
  std::string withNote;  // text with the note of a skipped trace file
  if (err) {
    TraceAdmission admit;
    {
      // Copy both under the lock and call them after its release, so that a slow hook blocks
      // nobody and one that logs an error itself cannot deadlock here.
      std::lock_guard lock(hookMutex());
      hook = traceHook();
      admit = traceAdmission();
    }
    if (hook && admit) {
      if (std::string_view skipped = admit(); !skipped.empty()) {
        // Said on the line itself: an operator looking for the file of
        // this id learns at once that there is none.
        withNote = fmt::format("{} (trace file skipped: {})", text, skipped);
        text = withNote;
        hook = nullptr;
      }
    }
  }
  std::string line = bracketed(id, text);
  // The finished line reads "[name] [id] text", with the error's text on the next line.
  if (!name.empty()) line = bracketed(name, line);
  if (err) {
    line.push_back('\n');
    line += err.Error();
  }
  // Without an error log the line goes to the info log, and failing that to standard output. The
  // name is empty because line already carries it.
  if (!Logger::Instance().Print("error", line)) InfoText("", line);

  if (hook) {
    if (auto traceErr = hook(id, name, err)) {
      // Written as a plain line: a trace failure never makes a trace file.
      std::string failure =
          fmt::format("failed to output trace log: error:[{}]", traceErr.Error());
      if (!Logger::Instance().Print("error", failure)) InfoText("", failure);
    }
  }
  return err;
}

void DebugText(const std::source_location& where, std::string_view text) {
  // Has no fallback to standard output, unlike the info and error paths.
  Logger::Instance().PrintAt("debug", where, text);
}

bool DebugEnabled() { return Logger::Instance().Has("debug"); }

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    return {{},
            KTError::Newf("failed to get the full path of the executable file: error:[{}]",
                          "readlink /proc/self/exe failed")};
  }
  // readlink adds no terminating null, so the length must come from n.
  return {std::string(buf, static_cast<std::size_t>(n)), {}};
}

Result<std::string> ExecutableDir() {
  auto [path, err] = ExecutablePath();
  if (err) return {{}, err};
  // "/opt/app/server" gives "/opt/app" without a final slash, which SetUp adds.
  return {path.substr(0, path.rfind('/')), {}};
}

KTError SetUp(const std::vector<Appender>& appenders, bool debugRequested) {
  auto [dir, err] = ExecutableDir();
  if (err) return err;
  return SetUpUnder(dir + "/", appenders, debugRequested);
}

KTError SetUpUnder(const std::string& base, const std::vector<Appender>& appenders,
                   bool debugRequested) {
  std::map<std::string, std::string> files;
  for (const auto& a : appenders) {
    for (const char* category : {"info", "error", "debug"}) {
      // Categories match as substrings, so "info,error" sends both to one file. A later appender
      // replaces an earlier one for the same category.
      if (a.Category.find(category) != std::string::npos) files[category] = a.Filename;
    }
  }
  if (debugRequested) {
    // A debug file named by an appender wins over this default.
    if (!files.count("debug")) files["debug"] = "log/debug.log";
    std::printf("The program was started in debug mode. The debug log will be output to \"%s\".\n",
                files["debug"].c_str());
    std::fflush(stdout);
  }
  for (const auto& [category, filename] : files) {
    std::string dir, file;
    // With base "/opt/app/", "log/debug.log" goes to "/opt/app/log/", a bare "debug.log" to base
    // itself, and "/var/log/x.log" keeps its absolute directory.
    auto slash = filename.rfind('/');
    if (slash == std::string::npos) {
      dir = base;
      file = filename;
    } else {
      dir = filename.substr(0, slash + 1);
      if (dir.front() != '/') dir = base + dir;
      file = filename.substr(slash + 1);
    }
    KTError err;
    // An empty filename, or one that ends in a slash, leaves no file to open.
    if (file.empty())
      err = KTError::New("invalid arguments");
    else
      err = Logger::Instance().CreateLogger(category, dir, file, "14");
    // The first failure ends the set-up without undoing the loggers already created; the map's
    // order is debug, error, info.
    if (err) {
      return KTError::Newf(
          "failed to create logger: logType:[{}] logDir:[{}] fileName:[{}] error:[{}]", category,
          base, filename, err.Error());
    }
  }
  Logger::Instance().Print("debug", "Start logging.");
  return {};
}

}  // namespace kestrova::logging
