#include "startup/main.hpp"

#include "config/args.hpp"
#include "logging/log.hpp"
#include "startup/execute.hpp"
#include "startup/service.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace kestrova::startup {

int Main(int argc, char** argv) {
  config::args::SetCommandLine(argc, argv);

  // A web server starting us as a CGI program gets a refusal and nothing else.
  if (const char* serverName = std::getenv("SERVER_NAME"); serverName && *serverName) {
    std::fputs("Status: 403\n\n", stdout);
    std::fflush(stdout);
    return 0;
  }

  std::vector<std::string> a(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool verb = !a.empty() && IsServiceVerb(a[0]);

  ServiceDescription description;
  description.Name = ServiceBaseName;
  if (verb && a.size() >= 2) {
    ProcessLog("The suffix of the service name has been specified.");
    if (!IsValidServiceWord(a[1])) {
      ProcessLog(
          "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used as suffixes for "
          "service names.");
      return 1;
    }
    description.Name += "_" + a[1];
    ProcessLog(fmt::format("Execute the operation as service name \"{}\".", description.Name));
    if (a[0] == "install" && a.size() >= 3) {
      if (!IsValidServiceWord(a[2])) {
        ProcessLog(
            "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used for user names.");
        return 1;
      }
      description.UserName = a[2];
      ProcessLog(fmt::format("Set the service startup user to \"{}\".", description.UserName));
    }
  }

  if (verb) {
    auto [exeDir, err] = logging::ExecutableDir();
    if (err) {
      ProcessLog(err.Error());
      return 1;
    }
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    description.Executable = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : exeDir;
    SystemdService service(description);
    if (auto controlErr = service.Control(a[0])) {
      ProcessLog(controlErr.Error());
      return 1;
    }
    return 0;
  }

  auto [sig, runErr] = RunUntilStopped([] { std::thread(Execute).detach(); });
  (void)sig;
  if (runErr) ProcessLog(runErr.Error());
  // Execute's thread and the server are still running: end without
  // unwinding shared state under them.
  ExitProcess(0);
}

}  // namespace kestrova::startup
