// The floor under every fan-out figure: the CPU time one small write costs
// when each write goes to a different loopback TCP socket, with no server
// logic around it. On loopback the kernel runs the receiving side's TCP
// work inside the writer's system call, so this is what any server pays per
// delivered frame on this machine, before doing anything of its own.
//
//   write_floor --sockets N --rounds R --frame-size B
//
// A child process holds the client ends (so that each process stays under
// the open-file limit) and never reads; R small frames per socket fit in
// the receive buffers. Prints one JSON line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpuMicros() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

void raiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int sockets = 10000, rounds = 10, frameSize = 74;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--sockets") sockets = v;
    if (k == "--rounds") rounds = v;
    if (k == "--frame-size") frameSize = v;
  }
  raiseFileLimit();
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4096) != 0) {
    perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  int done[2];
  if (pipe(done) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(done[1]);
    raiseFileLimit();
    std::vector<int> clients;
    for (int i = 0; i < sockets; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
      clients.push_back(c);
    }
    char b;
    (void)!read(done[0], &b, 1);  // until the parent is done
    _exit(0);
  }
  close(done[0]);
  std::vector<int> conns;
  for (int i = 0; i < sockets; ++i) {
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) {
      perror("accept");
      kill(child, SIGKILL);
      return 1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns.push_back(s);
  }
  std::string frame(static_cast<std::size_t>(frameSize), 'x');
  long writes = 0, failed = 0;
  double start = cpuMicros();
  for (int r = 0; r < rounds; ++r) {
    for (int s : conns) {
      if (send(s, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
        ++writes;
      } else {
        ++failed;
      }
    }
  }
  double spent = cpuMicros() - start;
  close(done[1]);
  waitpid(child, nullptr, 0);
  std::printf("{\"sockets\":%d,\"rounds\":%d,\"frame_bytes\":%d,\"writes\":%ld,\"failed\":%ld,\"cpu_us_per_write\":%.3f}\n",
              sockets, rounds, frameSize, writes, failed, writes ? spent / static_cast<double>(writes) : 0.0);
  return failed ? 1 : 0;
}
