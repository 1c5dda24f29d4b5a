/*
 * Parses the process's command line once and keeps the result for the rest of the run.
 * SetCommandLine has to store the arguments before the first Read or Get, since the first
 * successful Read fixes the record. ParseFlags does the parsing without touching shared state,
 * while Read acts on its outcome and ends the process on a help request or a bad flag.
 */
#include "config/args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logging/log.hpp"
#include "support/text.hpp"

namespace kestrova::config::args {

namespace {

enum class FlagKind { Bool, Text };

struct FlagSpec {
  const char* name;
  FlagKind kind;
};

constexpr FlagSpec flagSpecs[] = {
    {"v", FlagKind::Bool},
    {"c", FlagKind::Text},
    {"ios-dev-push", FlagKind::Bool},
    {"use-dev-apis", FlagKind::Bool},
    {"t", FlagKind::Bool},
};

const FlagSpec* findFlag(std::string_view name) {
  for (const auto& f : flagSpecs) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Uses b for Bool flags and text for Text flags. A flag added to flagSpecs needs a branch here
// too, or it is accepted and then dropped.
void assign(Args& a, std::string_view name, bool b, const std::string& text) {
  if (name == "v")
    a.Version = b;
  else if (name == "c")
    a.ConfigPath = text;
  else if (name == "ios-dev-push")
    a.IOSDevPush = b;
  else if (name == "use-dev-apis")
    a.UseDevAPIs = b;
  else if (name == "t")
    a.Test = b;
}

std::mutex readMutex;
bool readDone = false;  // guarded by readMutex
Args record;            // filled once under readMutex, read-only afterwards
std::vector<std::string> commandLine;

std::string defaultConfigPathFor(const std::string& exeDir) {
  return exeDir + "/config/default.json";
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& arguments,
                       const std::string& defaultConfigPath) {
  ParseResult r;
  r.args.ConfigPath = defaultConfigPath;
  std::size_t i = 0;
  auto bad = [&](std::string line) {
    r.outcome = ParseResult::Outcome::Bad;
    r.error = std::move(line);
    return r;
  };
  while (i < arguments.size()) {
    const std::string& arg = arguments[i];
    // A lone "-" or a word without a dash ends the flags and stays as the first positional
    // argument, whereas "--" is skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first equals sign separates, so "-c=a=b" sets the path "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagSpec* spec = findFlag(name);
    if (!spec) {
      if (name == "help" || name == "h") {
        r.outcome = ParseResult::Outcome::Help;
        return r;
      }
      return bad("flag provided but not defined: -" + name);
    }
    // A Bool flag takes a value only after an equals sign: in "-v false" the flag is true and
    // "false" becomes positional.
    if (spec->kind == FlagKind::Bool) {
      bool b = true;
      if (hasValue) {
        auto parsed = support::ParseBool(value);
        if (!parsed) {
          return bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
        }
        b = *parsed;
      }
      assign(r.args, name, b, {});
    } else {
      if (!hasValue) {
        if (i >= arguments.size()) return bad("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, so "-c -v" sets the path to "-v".
        value = arguments[i++];
      }
      assign(r.args, name, false, value);
    }
  }
  r.args.Positional.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return r;
}

void SetCommandLine(int argc, char** argv) { commandLine.assign(argv, argv + argc); }

const std::vector<std::string>& CommandLine() { return commandLine; }

std::string UsageText(const std::string& program) {
  auto [dir, err] = logging::ExecutableDir();
  std::string path = err ? "[execute path]/config/default.json" : defaultConfigPathFor(dir);
  return fmt::format(
      "Usage of {}:\n\t-v\tDisplay version.\n\t-c\tSet the path to the the configuration file.\n"
      "\t  \tdefault: {}\n",
      program, path);
}

void Usage() {
  std::string text = UsageText(commandLine.empty() ? std::string() : commandLine.front());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// If the executable's directory cannot be found, readDone stays false and a later call tries
// again. The mutex is held throughout and is not recursive, so nothing called from here, Usage
// included, may call Read or Get.
KTError Read() {
  std::lock_guard lock(readMutex);
  if (readDone) return {};
  auto [dir, err] = logging::ExecutableDir();
  if (err) return err;
  std::vector<std::string> arguments;
  if (commandLine.size() > 1) arguments.assign(commandLine.begin() + 1, commandLine.end());
  auto parsed = ParseFlags(arguments, defaultConfigPathFor(dir));
  switch (parsed.outcome) {
    case ParseResult::Outcome::Help:
      Usage();
      std::fflush(stderr);
      // _Exit runs no exit handlers and need not flush streams, hence the explicit flushes before
      // it.
      std::_Exit(0);
    case ParseResult::Outcome::Bad:
      std::fprintf(stderr, "%s\n", parsed.error.c_str());
      std::fflush(stderr);
      Usage();
      std::_Exit(2);
    case ParseResult::Outcome::Parsed:
      break;
  }
  record = std::move(parsed.args);
  readDone = true;
  return {};
}

// The first call may end the process through Read. If Read fails, the record is returned with its
// default values.
const Args& Get() {
  (void)Read();
  return record;
}

// Looks at positional arguments only, so in "-c debug" the word is the path and does not count.
bool DebugRequested() {
  const auto& p = Get().Positional;
  return std::find(p.begin(), p.end(), "debug") != p.end();
}

void SetForTest(Args a) {
  std::lock_guard lock(readMutex);
  record = std::move(a);
  // Marks the record as read, so that a later Get does not replace it with the real command line.
  readDone = true;
}

}  // namespace kestrova::config::args
