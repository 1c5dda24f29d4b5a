// The run of the server: set-up, the configuration dump, the thread limit,
// then the database, the outbound clients and the server itself.
#pragma once

#include <cstdint>

#include "startup/drain.hpp"
#include "support/kt_error.hpp"

namespace kestrova::startup {

// The whole run, on a thread of its own. Never returns: it ends the process
// with status 1 on a set-up or database failure, else 0 when the server
// returns. The server, once assembled, is set in serving for the stop.
[[noreturn]] void Execute(Serving& serving);

// Command line, configuration, log files, configuration dump, thread limit.
KTError SetUp();
// Writes the effective configuration (secrets masked) to the info log.
KTError LoggingOfConfiguration();

// The number of threads that may run program code at once: the smaller of
// the logical CPUs and node.cluster.core (a core below 1 changes nothing).
// The I/O threads of the server are sized by it.
int ThreadLimit();
// The limit for a CPU count and a configured core count.
int ComputeThreadLimit(int cpus, std::int64_t core);

// -t was given: set-up only checks the configuration, then the process
// reports the verdict and ends (0: valid, 1: not), touching neither the
// database nor the network.
bool CheckRequested();

// Flushes the standard streams and ends the process at once; other threads
// are not unwound, as a stop does not drain sockets.
[[noreturn]] void ExitProcess(int status);

}  // namespace kestrova::startup
