// The command line: -v, -c, -ios-dev-push, -use-dev-apis, -t and the
// positional arguments that remain after them ("debug").
//
// Kept beside the configuration so that every folder (push, HTTP API) can
// read the flags; start-up fills the record once, before the server exists.
#pragma once

#include <string>
#include <vector>

#include "support/kt_error.hpp"

namespace kestrova::config::args {

struct Args {
  bool Version = false;
  std::string ConfigPath;
  bool IOSDevPush = false;
  bool UseDevAPIs = false;
  // -t: check the configuration as start-up would, report, and exit.
  bool Test = false;
  // What remained after flag parsing stopped.
  std::vector<std::string> Positional;
};

// The outcome of parsing, before any process exit is decided.
struct ParseResult {
  enum class Outcome { Parsed, Help, Bad };
  Outcome outcome = Outcome::Parsed;
  Args args;
  std::string error;  // the parser's error line for Bad
};

// Go-style flags: "-name", "--name", "-name=value", "-name value" for
// texts; boolean flags take a value only as "-name=value"; "--" ends the
// flags; parsing stops at the first argument that is not a flag.
ParseResult ParseFlags(const std::vector<std::string>& arguments,
                       const std::string& defaultConfigPath);

// The process's own arguments (program name first), set by the entry point.
void SetCommandLine(int argc, char** argv);
const std::vector<std::string>& CommandLine();

// Parses the command line on the first call only. -h/-help print the usage
// and end the process (0); a bad flag prints the error line to standard
// error and the usage and ends it with status 2.
KTError Read();
const Args& Get();
// Whether the positional argument "debug" remained.
bool DebugRequested();

// The usage text for the program as invoked.
std::string UsageText(const std::string& program);
void Usage();

// Installs a record without parsing; tests only.
void SetForTest(Args a);

}  // namespace kestrova::config::args
