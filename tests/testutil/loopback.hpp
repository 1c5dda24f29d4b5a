// Bare TCP sockets to this machine, for tests that decide themselves when a
// client reads, writes or closes.
#pragma once

namespace kestrova::testutil {

// A connected TCP socket to 127.0.0.1:port, or -1. receiveBuffer > 0 sets
// SO_RCVBUF before connecting, so the window the server sees stays small.
int ConnectLoopback(int port, int receiveBuffer = 0);

// A loopback port on which nothing listens: bound, then closed again.
int ClosedLoopbackPort();

}  // namespace kestrova::testutil
