// The floor under every fan-out figure: the CPU time one small write costs
// when each write goes to a different loopback TCP socket, with no server
// logic around it. On loopback the kernel runs the receiving side's TCP
// work inside the writer's system call, so this is what any server pays per
// delivered frame on this machine, before doing anything of its own.
//
//   write_floor --sockets N --rounds R --frame-size B [--path write|uring] [--batch K]
//
// --path uring makes the same sends through io_uring, K to a submit (256
// by default), as the server's loops do: the floor with the kernel entry
// shared by a batch.
//
// A child process holds the client ends (so that each process stays under
// the open-file limit) and never reads; R small frames per socket fit in
// the receive buffers. Prints one JSON line.
#include <arpa/inet.h>
#include <liburing.h>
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
  int sockets = 10000, rounds = 10, frameSize = 74, batch = 256;
  std::string path = "write";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--sockets") sockets = v;
    if (k == "--rounds") rounds = v;
    if (k == "--frame-size") frameSize = v;
    if (k == "--batch") batch = v > 0 ? v : 256;
    if (k == "--path") path = argv[i + 1];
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
  io_uring ring{};
  if (path == "uring" && io_uring_queue_init(static_cast<unsigned>(batch), &ring, 0) != 0) {
    perror("io_uring");
    kill(child, SIGKILL);
    return 1;
  }
  double start = cpuMicros();
  for (int r = 0; r < rounds; ++r) {
    if (path == "uring") {
      for (std::size_t i = 0; i < conns.size(); i += static_cast<std::size_t>(batch)) {
        unsigned k = 0;
        for (std::size_t j = i; j < conns.size() && k < static_cast<unsigned>(batch); ++j, ++k) {
          io_uring_sqe* sqe = io_uring_get_sqe(&ring);
          io_uring_prep_send(sqe, conns[j], frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        io_uring_submit_and_wait(&ring, k);
        for (unsigned seen = 0; seen < k; ++seen) {
          io_uring_cqe* cqe = nullptr;
          if (io_uring_wait_cqe(&ring, &cqe) != 0) break;
          if (cqe->res == static_cast<int>(frame.size())) {
            ++writes;
          } else {
            ++failed;
          }
          io_uring_cqe_seen(&ring, cqe);
        }
      }
      continue;
    }
    for (int s : conns) {
      if (send(s, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
        ++writes;
      } else {
        ++failed;
      }
    }
  }
  double spent = cpuMicros() - start;
  if (path == "uring") io_uring_queue_exit(&ring);
  close(done[1]);
  waitpid(child, nullptr, 0);
  std::printf("{\"path\":\"%s\",\"batch\":%d,\"sockets\":%d,\"rounds\":%d,\"frame_bytes\":%d,\"writes\":%ld,"
              "\"failed\":%ld,\"cpu_us_per_write\":%.3f}\n",
              path.c_str(), path == "uring" ? batch : 1, sockets, rounds, frameSize, writes, failed,
              writes ? spent / static_cast<double>(writes) : 0.0);
  return failed ? 1 : 0;
}
