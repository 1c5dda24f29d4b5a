// The system-service side of the process: a systemd unit for the
// executable's own path, the five control verbs, and the run operation
// that keeps the process alive until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/kt_error.hpp"

namespace kestrova::startup {

inline constexpr const char* ServiceBaseName = "kestrovaws";
inline constexpr const char* ServiceDisplayName = "Kestrova real time server";
inline constexpr const char* ServiceDescriptionText =
    "Real-time server used in some functions of Kestrova";
inline constexpr const char* DefaultServiceUser = "kestrova";

// The unit is Type=notify: systemd counts the service as started when it
// reports READY=1 (the port is bound). Before that, opening the database
// may retry for five minutes; the start is given six before systemd gives
// up on it.
inline constexpr int StartTimeoutSeconds = 360;

struct ServiceDescription {
  std::string Name;
  std::string DisplayName = ServiceDisplayName;
  std::string Description = ServiceDescriptionText;
  std::string UserName = DefaultServiceUser;
  std::string Executable;  // started without arguments
};

// Runs a command (argv[0] looked up on PATH) and waits for it; an error
// when it cannot start or does not exit with status 0.
using CommandRunner = std::function<KTError(const std::vector<std::string>& argv)>;
KTError RunCommand(const std::vector<std::string>& argv);

struct SystemdPaths {
  std::string unitDir = "/etc/systemd/system";
  // Present exactly when systemd is the running service manager.
  std::string runtimeMarker = "/run/systemd/system";
};

class SystemdService {
 public:
  SystemdService(ServiceDescription description, SystemdPaths paths = {},
                 CommandRunner runner = RunCommand);

  KTError Install();
  KTError Uninstall();
  KTError Start();
  KTError Stop();
  KTError Restart();
  // One of "install", "uninstall", "start", "stop", "restart".
  KTError Control(std::string_view verb);

  std::string UnitName() const { return description_.Name + ".service"; }
  std::string UnitPath() const;
  Result<std::string> UnitText() const;

 private:
  KTError requireSystemd() const;
  KTError systemctl(std::initializer_list<std::string> args) const;

  ServiceDescription description_;
  SystemdPaths paths_;
  CommandRunner runner_;
};

// The five verbs, case-sensitive.
bool IsServiceVerb(std::string_view arg);
// ASCII letters, digits, "-", "_" and "."; empty passes.
bool IsValidServiceWord(std::string_view word);

// What the arguments after the program name ask of the service layer.
struct ServiceRequest {
  bool isVerb = false;  // the first argument is a service verb
  std::string verb;
  ServiceDescription description;  // name and start-up user decided
  int exitStatus = -1;             // 0 or more: end now with this status
};
// Decides the service name (suffix) and start-up user, writing the
// decisions and refusals through the process logger.
ServiceRequest ParseServiceArguments(const std::vector<std::string>& args);

// Blocks SIGINT and SIGTERM, calls start (whose threads inherit the mask)
// and waits for one of them. Returns the signal received.
Result<int> RunUntilStopped(const std::function<void()>& start);

// The standard process logger: "YYYY/MM/DD HH:MM:SS message" on stderr.
void ProcessLog(std::string_view message);

}  // namespace kestrova::startup
