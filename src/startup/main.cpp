#include "startup/main.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/args.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "startup/allocator.hpp"
#include "startup/drain.hpp"
#include "startup/execute.hpp"
#include "startup/service.hpp"

namespace kestrova::startup {

int Main(int argc, char** argv) {
  // Before any thread allocates.
  TuneAllocator();
  config::args::SetCommandLine(argc, argv);

  // A web server starting us as a CGI program gets a refusal and nothing else.
  if (const char* serverName = std::getenv("SERVER_NAME"); serverName && *serverName) {
    std::fputs("Status: 403\n\n", stdout);
    std::fflush(stdout);
    return 0;
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ServiceRequest request = ParseServiceArguments(args);
  if (request.exitStatus >= 0) return request.exitStatus;

  if (request.isVerb) {
    auto [exe, err] = logging::ExecutablePath();
    if (err) {
      ProcessLog(err.Error());
      return 1;
    }
    request.description.Executable = exe;
    SystemdService service(request.description);
    if (auto controlErr = service.Control(request.verb)) {
      ProcessLog(controlErr.Error());
      return 1;
    }
    return 0;
  }

  // Shared by the start-up thread, which sets the server once assembled,
  // and the stop below; never destroyed, as the process ends under both.
  auto* serving = new Serving;
  auto [sig, runErr] =
      RunUntilStopped([serving] { std::thread([serving] { Execute(*serving); }).detach(); });
  (void)sig;
  if (runErr) {
    ProcessLog(runErr.Error());
  } else {
    // Work under way finishes first; the exit status and log lines of a
    // stop stay as they are.
    Drain(*serving, config::GetLimits().DrainTimeout);
  }
  // Execute's thread and the server are still running: end without
  // unwinding shared state under them.
  ExitProcess(0);
}

}  // namespace kestrova::startup
