#include "startup/execute.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/args.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/trace.hpp"
#include "startup/server_steps.hpp"
#include "support/json.hpp"
#include "support/json_budget.hpp"

namespace kestrova::startup {

namespace json = support::json;

namespace {

constexpr const char* versionText = "Version: 6.8.1.1";
constexpr const char* secretMask = "********";

std::atomic<int> threadLimit{0};

int logicalCPUs() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "a//b/./c" style joins are harmless to the system but not to readers of
// log lines; collapse repeated slashes.
std::string collapseSlashes(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// Trace files: the key beside the configuration file, the directory below
// the executable's directory after the log directory in force.
void installTraceFiles(const std::string& configPath) {
  auto key = logging::LoadTraceKey(directoryOf(configPath) + "/trace.key");
  logging::InstallTraceFiles(
      []() -> Result<std::string> {
        auto [exeDir, err] = logging::ExecutableDir();
        if (err) {
          std::printf("%s\n", err.Error().c_str());
          std::fflush(stdout);
          return {{}, err};
        }
        return {collapseSlashes(exeDir + "/" + config::TraceLogDir() + "/trace"), {}};
      },
      key);
}

std::vector<logging::Appender> appendersOf(const config::ConfigNode& node) {
  std::vector<logging::Appender> out;
  if (!node.Log) return out;
  for (const auto& a : node.Log->Appenders) out.push_back({a.Category, a.Filename});
  return out;
}

void mask(json::value& v) {
  if (v.is_string() && !v.get_string().empty()) v = secretMask;
}

// The verdict of a configuration check, one line on standard output. A
// failure's messages went where start-up sends them: when that was the
// error log, they are repeated on standard error for the operator at the
// terminal.
void reportCheck(const KTError& err) {
  const std::string& path = config::args::Get().ConfigPath;
  if (!err) {
    std::printf("the configuration file %s test is successful\n", path.c_str());
    return;
  }
  if (logging::Logger::Instance().Has("error")) {
    std::fprintf(stderr, "set up error\n%s\n", err.Error().c_str());
  }
  std::printf("the configuration file %s test failed\n", path.c_str());
}

void setThreadLimit(const config::ConfigNode& node) {
  threadLimit.store(ComputeThreadLimit(logicalCPUs(), node.Cluster ? node.Cluster->Core.Value : 0));
}

}  // namespace

bool CheckRequested() {
  // Read only once the command line was read (a failure to read it ends
  // set-up before any check could be asked for).
  return !config::args::Read() && config::args::Get().Test;
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int ComputeThreadLimit(int cpus, std::int64_t core) {
  return core >= 1 && core < cpus ? static_cast<int>(core) : cpus;
}

int ThreadLimit() {
  int limit = threadLimit.load();
  return limit > 0 ? limit : logicalCPUs();
}

KTError LoggingOfConfiguration() {
  const auto& root = config::Get();
  json::value db = root.DB ? json::value(support::RecordToJson(*root.DB)) : json::value(nullptr);
  if (db.is_object()) {
    mask(db.get_object()["dbpwd"]);
    mask(db.get_object()["logdbpwd"]);
  }
  config::ConfigNode node = root.Node.value_or(config::ConfigNode{});
  json::object shown;
  shown["ssl"] = node.SSL;
  shown["sslcert"] = node.SSLCert;
  shown["sslca"] = node.SSLCa;
  shown["sslkey"] = node.SSLKey;
  shown["ipaddr"] = node.IPAddr;
  shown["port"] = node.Port.Value;
  shown["allowBatchHost"] = support::ToJson(node.AllowBatchHost);
  shown["cluster"] = support::ToJson(node.Cluster);
  shown["log"] = support::ToJson(node.Log);
  json::value proxy = support::ToJson(node.Proxy);
  if (proxy.is_object()) {
    auto* auth = proxy.get_object().if_contains("basicauth");
    if (auth && auth->is_object()) mask(auth->get_object()["password"]);
  }
  shown["proxy"] = proxy;
  // Shown only when set, so that the dump of a file without them is as it
  // always was.
  if (!node.EventRoutesFrom.empty()) shown["event_routes_from"] = node.EventRoutesFrom;
  if (!node.InternalListen.empty()) shown["internal_listen"] = node.InternalListen;
  if (node.InternalOnly) shown["internal_only"] = true;

  json::object dump;
  dump["DB"] = db;
  dump["node"] = shown;
  std::string text = support::Encode(dump, support::EncodeOptions{.indent = 4, .sortKeys = true});

  logging::Info("", "Starting server.");
  logging::Infof("",
                 "\n---------------- Configuration ----------------\n{}\n"
                 "-----------------------------------------------",
                 text);
  return {};
}

KTError SetUp() {
  if (auto err = config::args::Read()) {
    return err.AddErrorTrace("failed to get arguments at startup");
  }
  const auto& args = config::args::Get();
  if (args.Version) {
    std::printf("%s\n", versionText);
    ExitProcess(0);
  }
  installTraceFiles(args.ConfigPath);
  bool debug = config::args::DebugRequested();

  auto [root, loadErr] = config::Load(args.ConfigPath);
  if (loadErr) {
    // A rejected configuration still names the log files the error belongs in.
    if (root && root->Node) {
      if (auto err = logging::SetUp(appendersOf(*root->Node), debug)) {
        return err.AddErrorTrace("logger setup error");
      }
    }
    return loadErr;
  }
  if (auto err = logging::SetUp(appendersOf(config::GetNode()), debug)) {
    return err.AddErrorTrace("logger setup error");
  }
  // The trace files were installed before the configuration could be read,
  // with the default limits; these are the configured ones.
  logging::SetTraceLimits({.FilesPerSecond = config::GetLimits().TraceFilesPerSecond,
                           .Burst = 0,
                           .DiskBytes = config::GetLimits().TraceDiskBytes});
  // A configuration check (-t) ends here: the server is not starting, so
  // the log gets no "Starting server." and no configuration dump.
  if (args.Test) return {};
  if (auto err = LoggingOfConfiguration()) return err;
  setThreadLimit(config::GetNode());
  support::BodiesInFlight().SetLimit(config::GetLimits().BodiesInFlightBytes);
  return {};
}

void Execute(Serving& serving) {
  if (auto err = SetUp()) {
    logging::Error("", err, "set up error");
    if (CheckRequested()) reportCheck(err);
    ExitProcess(1);
  }
  if (CheckRequested()) {
    reportCheck({});
    ExitProcess(0);
  }
  if (auto err = OpenDatabase()) {
    logging::Error("", err, "DB access preparation error");
    ExitProcess(1);
  }
  BuildOutboundClients();
  const auto& services = BuildServices();
  if (auto err = AssembleAndRunServer(services, serving)) {
    logging::Error("", err, "server is down with error");
  }
  ExitProcess(0);
}

}  // namespace kestrova::startup
