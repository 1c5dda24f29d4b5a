// Load generator: many WebSocket clients and keep-alive HTTP clients from
// one process, all on loopback. One I/O thread does every read and write;
// the main thread walks the phases (connect, authenticate, fan-out rounds,
// HTTP ingest) and sleeps until the I/O thread says a counter got where it
// waits for, each wait bounded by a deadline.
//
// The generator shares the machine's cores with the server it measures, so
// its clients read frames straight off their sockets and parse them
// themselves (FrameReader), and it reports its own CPU per frame.
//
// The server's CPU time is read from /proc/PID/task/*/schedstat (ns) and
// its memory from /proc/PID/status around each phase, for every --pid given;
// the database's from its postmaster's process tree (--db-pid).
//
// With --tls 1 the WebSocket clients speak TLS (OpenSSL, no certificate
// check: the peers use throwaway certificates). Each does a blocking
// handshake when its connection is up, on the one I/O thread; from then on
// its reads and writes are non-blocking like the plain ones.
//
// Prints one JSON object of figures on standard output.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/";
  bool tls = false;  // the WebSocket clients (not the HTTP trigger or ingest)
  int sockets = 100;
  int sources = 4;          // 127.0.0.2 .. 127.0.0.(1+sources)
  int connectWindow = 256;  // connections in flight at once
  // Authentication: "connect_s" with a session id from the pattern, where
  // {} is replaced by (index % sessionCount) + sessionBase.
  std::string sessionPattern;
  int sessionCount = 1;
  int sessionBase = 0;
  int authWindow = 64;
  // Fan-out: "ws" (socket 0 sends triggerFrame), "http" (POST triggerBody
  // to triggerPath on triggerPort), or empty for none.
  std::string trigger;
  std::string triggerFrame;
  int triggerPort = 0;
  bool triggerTLS = false;  // the HTTP trigger over TLS
  std::string triggerPath;
  std::string triggerBody;
  int rounds = 0;
  // Rounds begin no earlier than this wall-clock time (seconds since the
  // epoch, 0 for at once): several generators, each with its own group of
  // sockets, then post at the same time.
  double startAt = 0;
  // HTTP ingest: keep-alive connections posting ingestBody to ingestPath.
  int ingestConns = 0;
  int ingestPort = 0;
  std::string ingestPath;
  std::string ingestBody;
  std::string ingestCookie;
  double ingestSeconds = 5;
  long ingestMax = 2000000;
  // After the sockets are up, wait this long and read memory again.
  double idleSettle = 1.0;
  double phaseTimeout = 120;
  std::vector<int> pids;
  int dbPid = 0;  // the database's postmaster: its CPU, and its children's
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "loadgen: " << why << "\n";
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  std::map<std::string, std::function<void(const std::string&)>> set = {
      {"--host", [&](const std::string& v) { o.host = v; }},
      {"--port", [&](const std::string& v) { o.port = std::stoi(v); }},
      {"--path", [&](const std::string& v) { o.path = v; }},
      {"--tls", [&](const std::string& v) { o.tls = v == "1" || v == "on"; }},
      {"--sockets", [&](const std::string& v) { o.sockets = std::stoi(v); }},
      {"--sources", [&](const std::string& v) { o.sources = std::stoi(v); }},
      {"--connect-window", [&](const std::string& v) { o.connectWindow = std::stoi(v); }},
      {"--session-pattern", [&](const std::string& v) { o.sessionPattern = v; }},
      {"--session-count", [&](const std::string& v) { o.sessionCount = std::stoi(v); }},
      {"--session-base", [&](const std::string& v) { o.sessionBase = std::stoi(v); }},
      {"--auth-window", [&](const std::string& v) { o.authWindow = std::stoi(v); }},
      {"--trigger", [&](const std::string& v) { o.trigger = v; }},
      {"--trigger-frame", [&](const std::string& v) { o.triggerFrame = v; }},
      {"--trigger-port", [&](const std::string& v) { o.triggerPort = std::stoi(v); }},
      {"--trigger-tls", [&](const std::string& v) { o.triggerTLS = v == "1" || v == "on"; }},
      {"--trigger-path", [&](const std::string& v) { o.triggerPath = v; }},
      {"--trigger-body", [&](const std::string& v) { o.triggerBody = v; }},
      {"--rounds", [&](const std::string& v) { o.rounds = std::stoi(v); }},
      {"--start-at", [&](const std::string& v) { o.startAt = std::stod(v); }},
      {"--ingest-conns", [&](const std::string& v) { o.ingestConns = std::stoi(v); }},
      {"--ingest-port", [&](const std::string& v) { o.ingestPort = std::stoi(v); }},
      {"--ingest-path", [&](const std::string& v) { o.ingestPath = v; }},
      {"--ingest-body", [&](const std::string& v) { o.ingestBody = v; }},
      {"--ingest-cookie", [&](const std::string& v) { o.ingestCookie = v; }},
      {"--ingest-seconds", [&](const std::string& v) { o.ingestSeconds = std::stod(v); }},
      {"--ingest-max", [&](const std::string& v) { o.ingestMax = std::stol(v); }},
      {"--idle-settle", [&](const std::string& v) { o.idleSettle = std::stod(v); }},
      {"--phase-timeout", [&](const std::string& v) { o.phaseTimeout = std::stod(v); }},
      {"--pid", [&](const std::string& v) { o.pids.push_back(std::stoi(v)); }},
      {"--db-pid", [&](const std::string& v) { o.dbPid = std::stoi(v); }},
  };
  for (int i = 1; i < argc; ++i) {
    auto it = set.find(argv[i]);
    if (it == set.end()) usage(std::string("unknown argument ") + argv[i]);
    if (i + 1 >= argc) usage(std::string("missing value for ") + argv[i]);
    it->second(argv[++i]);
  }
  if (o.port == 0 && o.sockets > 0) usage("--port is required");
  if (o.triggerPort == 0) o.triggerPort = o.port;
  if (o.ingestPort == 0) o.ingestPort = o.port;
  return o;
}

// ---------------------------------------------------------------------------
// Server measurements

// Calls read with /proc/PID/task/TID/<file> opened, for every thread of pid
// alive now.
template <class Read>
void forEachThreadFile(int pid, const char* file, Read read) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/" + file);
    read(f);
  }
  closedir(d);
}

std::int64_t cpuNs(const std::vector<int>& pids) {
  std::int64_t total = 0;
  for (int pid : pids) {
    forEachThreadFile(pid, "schedstat", [&](std::ifstream& f) {
      std::int64_t ns = 0;
      if (f >> ns) total += ns;
    });
  }
  return total;
}

std::int64_t rssKiB(const std::vector<int>& pids) {
  std::int64_t total = 0;
  for (int pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::atoll(line.c_str() + 6);
    }
  }
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Every live descendant of pid (its children, theirs, ...), pid first.
std::vector<int> processTree(int pid) {
  std::vector<int> out;
  std::vector<int> todo{pid};
  std::set<int> seen;
  while (!todo.empty() && seen.size() < 100000) {
    int p = todo.back();
    todo.pop_back();
    if (!seen.insert(p).second) continue;
    out.push_back(p);
    forEachThreadFile(p, "children", [&](std::ifstream& f) {
      int child = 0;
      while (f >> child) todo.push_back(child);
    });
  }
  return out;
}

// CPU of the children pid has reaped (cutime + cstime of /proc/PID/stat).
std::int64_t reapedChildrenNs(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. After it: state (field 3) ... cutime (16), cstime (17).
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  std::int64_t ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i >= 16) ticks += std::atoll(field.c_str());
  }
  long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? ticks * (1'000'000'000 / hz) : 0;
}

// The database's CPU so far: the postmaster and its live descendants
// (schedstat), plus the backends that have ended and been reaped. A backend
// that ends during a phase moves from the first sum to the second with its
// whole lifetime, so the difference over the phase counts what it spent in
// the phase once. 0 without a postmaster.
std::int64_t dbCpuNs(int postmaster) {
  if (postmaster <= 0) return 0;
  return cpuNs(processTree(postmaster)) + reapedChildrenNs(postmaster);
}

// The generator's own CPU, every thread.
std::int64_t selfCpuNs() { return cpuNs({static_cast<int>(getpid())}); }

std::int64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Reading server frames
//
// After the handshake every byte a client reads goes through FrameReader,
// not through Beast's WebSocket reader: the generator shares the cores with
// the server it measures, so each µs it spends per frame is taken from the
// server. Server frames are unmasked, so an unfragmented frame that sits
// whole in the read buffer is handed on in place, without a copy.

// Larger frames than this are a broken stream, not a message to buffer.
constexpr std::uint64_t maxFrame = 16u << 20;

// Parses one connection's server-to-client frames. Holds only what a read
// left unfinished: the start of a frame (rest_) and the fragments of a
// message not yet final (message_); both are empty between frames, which is
// nearly always, so an idle connection owns no buffer.
class FrameReader {
 public:
  // Sink: OnMessage(string_view), OnPing(string_view), OnClose(string_view),
  // OnError(). Returns false once the stream ends (close frame or error):
  // nothing after it is read.
  template <typename Sink>
  bool Feed(char* data, std::size_t n, Sink& sink) {
    if (rest_.empty()) {
      std::size_t used = 0;
      if (!parse(data, n, used, sink)) return false;
      rest_.assign(data + used, n - used);
      return true;
    }
    rest_.append(data, n);
    std::size_t used = 0;
    if (!parse(rest_.data(), rest_.size(), used, sink)) return false;
    rest_.erase(0, used);
    // A large frame's buffer is not kept once it has gone by.
    if (rest_.empty() && rest_.capacity() > 4096) std::string().swap(rest_);
    return true;
  }

 private:
  template <typename Sink>
  bool parse(char* p, std::size_t len, std::size_t& used, Sink& sink) {
    std::size_t off = 0;
    while (len - off >= 2) {
      auto b0 = static_cast<unsigned char>(p[off]);
      auto b1 = static_cast<unsigned char>(p[off + 1]);
      std::size_t hdr = 2;
      std::uint64_t plen = b1 & 0x7fu;
      if (plen == 126) {
        if (len - off < 4) break;
        plen = (std::uint64_t{static_cast<unsigned char>(p[off + 2])} << 8) |
               static_cast<unsigned char>(p[off + 3]);
        hdr = 4;
      } else if (plen == 127) {
        if (len - off < 10) break;
        plen = 0;
        for (int i = 0; i < 8; ++i)
          plen = (plen << 8) | static_cast<unsigned char>(p[off + 2 + static_cast<std::size_t>(i)]);
        hdr = 10;
      }
      const bool masked = (b1 & 0x80u) != 0;
      if (masked) hdr += 4;
      if (plen > maxFrame) {
        sink.OnError();
        return false;
      }
      if (len - off < hdr + plen) break;
      char* payload = p + off + hdr;
      if (masked) {
        // Servers must not mask, but unmasking costs nothing to accept.
        const char* key = payload - 4;
        for (std::size_t i = 0; i < plen; ++i)
          payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
      }
      off += hdr + static_cast<std::size_t>(plen);
      if (!frame(b0, std::string_view(payload, static_cast<std::size_t>(plen)), sink)) return false;
    }
    used = off;
    return true;
  }

  template <typename Sink>
  bool frame(unsigned char b0, std::string_view payload, Sink& sink) {
    const bool fin = (b0 & 0x80u) != 0;
    switch (b0 & 0x0fu) {
      case 0x1:                 // text
      case 0x2:                 // binary
        if (inMessage_) break;  // a new message inside an unfinished one
        if (fin) {
          sink.OnMessage(payload);
        } else {
          inMessage_ = true;
          message_.assign(payload);
        }
        return true;
      case 0x0:  // continuation
        if (!inMessage_) break;
        message_.append(payload);
        if (fin) {
          inMessage_ = false;
          sink.OnMessage(message_);
          std::string().swap(message_);
        }
        return true;
      case 0x9:
        sink.OnPing(payload);
        return true;
      case 0xa:
        return true;
      case 0x8:
        sink.OnClose(payload);
        return false;
      default:
        break;
    }
    sink.OnError();
    return false;
  }

  std::string rest_;
  std::string message_;
  bool inMessage_ = false;
};

// One masked client frame (FIN set), as RFC 6455 requires of a client.
void appendClientFrame(std::string& out, unsigned opcode, std::string_view payload,
                       std::uint32_t mask) {
  const std::size_t n = payload.size();
  out.push_back(static_cast<char>(0x80u | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80u | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80u | 126u));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80u | 127u));
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  char key[4] = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                 static_cast<char>(mask >> 8), static_cast<char>(mask)};
  out.append(key, 4);
  const std::size_t at = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<char>(out[at + i] ^ key[i & 3]);
}

// Masks need not be secret here, only present: a cheap generator will do.
std::uint32_t nextMask() {
  static std::uint32_t x = 0x9e3779b9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

std::string base64(const unsigned char* p, std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = static_cast<unsigned>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<unsigned>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? abc[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? abc[v & 63] : '=');
  }
  return out;
}

// ---------------------------------------------------------------------------
// Waiting on the I/O thread's counters
//
// The I/O thread pokes when a counter reaches what the main thread waits
// for; the main thread sleeps until then or its deadline. A phase that
// could miss a poke is still looked at every `every`, never spun on.
struct Wake {
  std::mutex m;
  std::condition_variable cv;
  // Taking the lock orders the poke after the waiter's last look at the
  // counter, so it cannot fall between that look and the sleep.
  void Poke() {
    std::lock_guard<std::mutex> lock(m);
    cv.notify_all();
  }
};

bool waitFor(Wake& w, const std::function<bool()>& done, double seconds,
             std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(w.m);
  while (!done()) {
    auto now = Clock::now();
    if (now >= until) return false;
    w.cv.wait_until(lock, std::min(until, now + every));
  }
  return true;
}

// ---------------------------------------------------------------------------
// TLS clients

// The client side of a handshake on a connected non-blocking socket,
// waiting for the socket in place (poll), at most 10 s.
bool connectTLS(SSL* ssl, int fd) {
  if (SSL_set_fd(ssl, fd) != 1) return false;
  SSL_set_connect_state(ssl);
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int r = SSL_do_handshake(ssl);
    if (r == 1) return true;
    int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    pollfd p{fd, 0, 0};
    if (e == SSL_ERROR_WANT_READ) {
      p.events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      p.events = POLLOUT;
    } else {
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  }
}

SSL_CTX* newClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Thousands of idle clients: no record buffers while idle; records
  // read ahead, so a burst of small frames costs one recv, not two each.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// ---------------------------------------------------------------------------
// WebSocket clients

enum class Phase { Connect, Auth, Fanout, Idle };

struct Generator;

// One WebSocket client. Owned by Generator::clients for the whole run (the
// process ends without tearing them down), so handlers hold a plain
// pointer. Touched only on the I/O thread.
class Client {
 public:
  Client(asio::io_context& io, Generator& g, int index) : sock_(io), g_(g), index_(index) {}

  void Start(const tcp::endpoint& server, const asio::ip::address& source, const std::string& host,
             const std::string& path);
  void Send(std::string_view text) { queue(0x1, text); }
  bool Open() const { return state_ == State::Open; }
  bool StaleSince(std::int64_t ns) const { return state_ == State::Connecting && startedNs_ < ns; }
  void Abort() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  // FrameReader's sink.
  void OnMessage(std::string_view text);
  void OnPing(std::string_view payload) { queue(0xa, payload); }
  void OnClose(std::string_view payload);
  void OnError();

 private:
  enum class State : unsigned char { Connecting, Open, Closed };

  void fail();
  // TLS: the handshake, waiting for the socket in place (poll).
  bool handshakeTLS();
  // Plaintext from the socket, through TLS when it is on.
  std::size_t readSome(std::vector<char>& buf, boost::system::error_code& ec);
  void readHandshake();
  void waitReadable();
  void onReadable(boost::system::error_code ec);
  void queue(unsigned opcode, std::string_view payload);
  void writeNext();
  void writeTLS();

  tcp::socket sock_;
  SSL* ssl_ = nullptr;       // with --tls
  std::size_t writeAt_ = 0;  // TLS: bytes of writing_ already taken
  FrameReader reader_;
  // What waits to be written, and what is being written: one write in
  // flight, the next batch gathered meanwhile.
  std::string out_;
  std::string writing_;
  std::string handshake_;  // the upgrade response until its end has come
  Generator& g_;
  std::int64_t startedNs_ = 0;
  int index_;
  State state_ = State::Connecting;
  bool writeBusy_ = false;
};

struct Generator {
  explicit Generator(Options o) : opts(std::move(o)) {}

  Options opts;
  SSL_CTX* tls = nullptr;  // with --tls
  asio::io_context io{1};
  std::vector<std::unique_ptr<Client>> clients;
  std::atomic<Phase> phase{Phase::Connect};
  Wake wake;
  // Every client reads into this one buffer and parses it before the next
  // read: one I/O thread, so no two reads share it at once.
  std::vector<char> scratch = std::vector<char>(64 * 1024);

  // Connect phase (I/O thread).
  int nextToOpen = 0;
  int openInFlight = 0;
  std::atomic<int> opened{0}, openFailed{0}, closed{0};
  asio::steady_timer sweep{io};

  // Auth phase (I/O thread writes, main reads after the counter settles).
  int nextToAuth = 0;
  int authInFlight = 0;
  std::vector<std::int64_t> authSentAt;
  std::vector<double> authLatencyUs;
  std::atomic<int> authOK{0}, authNG{0};

  // Fan-out rounds: the main thread sets roundTarget and clears
  // roundReceived before each trigger, the I/O thread counts and pokes
  // when the count reaches the target.
  std::atomic<std::int64_t> roundStart{0};
  std::atomic<int> roundReceived{0};
  std::atomic<int> roundTarget{0};
  int triggerIndex = -1;
  std::vector<double> frameLatencyUs;  // every delivered frame of every round
  std::atomic<long> strayFrames{0};

  tcp::endpoint server() const {
    return {asio::ip::make_address(opts.host), static_cast<unsigned short>(opts.port)};
  }
  asio::ip::address source(int i) const {
    if (opts.sources <= 0) return asio::ip::make_address("127.0.0.1");
    return asio::ip::make_address_v4(0x7f000002u + static_cast<unsigned>(i % opts.sources));
  }

  void openMore() {
    while (openInFlight < opts.connectWindow && nextToOpen < opts.sockets) {
      int i = nextToOpen++;
      ++openInFlight;
      auto& c = clients[static_cast<std::size_t>(i)];
      c = std::make_unique<Client>(io, *this, i);
      c->Start(server(), source(i), opts.host, opts.path);
    }
  }

  // A connection or handshake that hangs would hold its slot in the window
  // for good: once a second, give up on any older than 30 s.
  void sweepStale() {
    sweep.expires_after(std::chrono::seconds(1));
    sweep.async_wait([this](boost::system::error_code ec) {
      if (ec || (nextToOpen >= opts.sockets && openInFlight == 0)) return;
      const std::int64_t before = nowNs() - 30'000'000'000;
      for (int i = 0; i < nextToOpen; ++i) {
        auto& c = clients[static_cast<std::size_t>(i)];
        if (c->StaleSince(before)) c->Abort();
      }
      sweepStale();
    });
  }

  void onOpen(bool ok) {
    --openInFlight;
    (ok ? opened : openFailed)++;
    openMore();
    if (opened + openFailed >= opts.sockets) wake.Poke();
  }

  std::string sessionFor(int i) const {
    std::string id = std::to_string(i % std::max(1, opts.sessionCount) + opts.sessionBase);
    std::string s = opts.sessionPattern;
    auto pos = s.find("{}");
    if (pos != std::string::npos) s.replace(pos, 2, id);
    return s;
  }

  void authMore() {
    while (authInFlight < opts.authWindow && nextToAuth < opts.sockets) {
      int i = nextToAuth++;
      auto& c = clients[static_cast<std::size_t>(i)];
      // A socket that never opened takes no part in the later phases.
      if (!c->Open()) continue;
      ++authInFlight;
      authSentAt[static_cast<std::size_t>(i)] = nowNs();
      c->Send(R"({"action":"connect_s","session_id":")" + sessionFor(i) + R"(","_msgID":)" +
              std::to_string(i) + "}");
    }
  }

  void onFrame(int index, std::string_view text) {
    switch (phase.load(std::memory_order_acquire)) {
      case Phase::Auth: {
        auto sent = authSentAt[static_cast<std::size_t>(index)];
        if (sent == 0) {
          ++strayFrames;
          return;
        }
        authSentAt[static_cast<std::size_t>(index)] = 0;
        authLatencyUs.push_back(static_cast<double>(nowNs() - sent) / 1000.0);
        bool ok = text.find(R"("result":"ok")") != std::string_view::npos;
        (ok ? authOK : authNG)++;
        --authInFlight;
        authMore();
        if (authOK + authNG >= opened) wake.Poke();
        return;
      }
      case Phase::Fanout: {
        if (index == triggerIndex) return;  // its own reply
        frameLatencyUs.push_back(static_cast<double>(nowNs() - roundStart.load()) / 1000.0);
        if (roundReceived.fetch_add(1, std::memory_order_acq_rel) + 1 ==
            roundTarget.load(std::memory_order_relaxed)) {
          wake.Poke();
        }
        return;
      }
      default:
        ++strayFrames;
    }
  }
};

void Client::Start(const tcp::endpoint& server, const asio::ip::address& source,
                   const std::string& host, const std::string& path) {
  startedNs_ = nowNs();
  boost::system::error_code ec;
  sock_.open(tcp::v4(), ec);
  if (!ec) sock_.bind(tcp::endpoint(source, 0), ec);
  if (ec) return fail();
  // The handshake request goes out through the write queue; its bytes are
  // not a frame, so they are put there directly.
  unsigned char key[16];
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t m = nextMask();
    std::memcpy(key + i, &m, 4);
  }
  out_ = "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + base64(key, 16) +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  sock_.async_connect(server, [this](boost::system::error_code ec) {
    if (ec) return fail();
    sock_.non_blocking(true, ec);
    if (ec) return fail();
    if (g_.tls && !handshakeTLS()) return fail();
    writeNext();
    readHandshake();
  });
}

bool Client::handshakeTLS() {
  ssl_ = SSL_new(g_.tls);
  return ssl_ && connectTLS(ssl_, sock_.native_handle());
}

std::size_t Client::readSome(std::vector<char>& buf, boost::system::error_code& ec) {
  if (!ssl_) return sock_.read_some(asio::buffer(buf), ec);
  std::size_t n = 0;
  if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
  int e = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ec = asio::error::would_block;
  } else if (e == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else {
    ec = asio::error::connection_reset;
  }
  return 0;
}

void Client::fail() {
  if (state_ == State::Connecting) {
    state_ = State::Closed;
    Abort();
    g_.onOpen(false);
  } else if (state_ == State::Open) {
    state_ = State::Closed;
    g_.closed++;
  }
}

// The upgrade response is the one thing a client reads that is not frames.
// Beast's handshake is not used: it would keep any bytes that follow the
// response in its own buffer, out of reach of the raw reads after it.
void Client::readHandshake() {
  sock_.async_wait(tcp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec) return fail();
    auto& buf = g_.scratch;
    std::size_t n = readSome(buf, ec);
    if (ec == asio::error::would_block) return readHandshake();
    if (ec) return fail();
    handshake_.append(buf.data(), n);
    // TLS hands out a record at a time: the rest of the response may be
    // decrypted already, with no readiness left to announce it.
    while (ssl_ && handshake_.find("\r\n\r\n") == std::string::npos && handshake_.size() <= 16384) {
      n = readSome(buf, ec);
      if (ec) break;
      handshake_.append(buf.data(), n);
    }
    ec = {};
    auto end = handshake_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (handshake_.size() > 16384) return fail();
      return readHandshake();
    }
    if (handshake_.compare(0, 12, "HTTP/1.1 101") != 0) return fail();
    // Whatever followed the response is already frames.
    std::string after = handshake_.substr(end + 4);
    std::string().swap(handshake_);
    state_ = State::Open;
    g_.onOpen(true);
    if (!after.empty() && !reader_.Feed(after.data(), after.size(), *this)) return;
    // TLS may hold records it read ahead: read them before any wait.
    if (ssl_) return onReadable({});
    waitReadable();
  });
}

void Client::waitReadable() {
  sock_.async_wait(tcp::socket::wait_read,
                   [this](boost::system::error_code ec) { onReadable(ec); });
}

void Client::onReadable(boost::system::error_code ec) {
  if (ec || state_ != State::Open) return fail();
  auto& buf = g_.scratch;
  // A full buffer means more may be waiting; a few reads at most before
  // the other sockets get their turn. TLS hands out a record per read and
  // reads ahead of it, so it is read until it would block.
  for (int i = 0; ssl_ || i < 4; ++i) {
    std::size_t n = readSome(buf, ec);
    if (ec == asio::error::would_block) break;
    if (ec) return fail();
    if (!reader_.Feed(buf.data(), n, *this)) return;
    if (!ssl_ && n < buf.size()) break;
  }
  waitReadable();
}

void Client::OnMessage(std::string_view text) { g_.onFrame(index_, text); }

void Client::OnClose(std::string_view payload) {
  // Answer with the status code the server sent, then read no more.
  queue(0x8, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
  state_ = State::Closed;
  g_.closed++;
}

void Client::OnError() {
  g_.strayFrames++;
  fail();
  Abort();
}

void Client::queue(unsigned opcode, std::string_view payload) {
  appendClientFrame(out_, opcode, payload, nextMask());
  if (!writeBusy_) writeNext();
}

void Client::writeNext() {
  if (ssl_) return writeTLS();
  if (out_.empty()) return;
  writeBusy_ = true;
  writing_.swap(out_);
  out_.clear();
  asio::async_write(sock_, asio::buffer(writing_),
                    [this](boost::system::error_code ec, std::size_t) {
                      writeBusy_ = false;
                      writing_.clear();
                      if (ec) return;
                      writeNext();
                    });
}

// The writes of a TLS client: SSL_write takes what the socket takes (partial
// writes on), and the rest waits for writability.
void Client::writeTLS() {
  if (!writeBusy_) {
    if (out_.empty()) return;
    writing_.swap(out_);
    out_.clear();
    writeAt_ = 0;
    writeBusy_ = true;
  }
  while (writeAt_ < writing_.size()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, writing_.data() + writeAt_, writing_.size() - writeAt_, &n) == 1) {
      writeAt_ += n;
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (e != SSL_ERROR_WANT_WRITE) {
      writeBusy_ = false;  // the read side sees the end
      return;
    }
    sock_.async_wait(tcp::socket::wait_write, [this](boost::system::error_code ec) {
      if (ec) {
        writeBusy_ = false;
        return;
      }
      writeTLS();
    });
    return;
  }
  writeBusy_ = false;
  writing_.clear();
  writeTLS();
}

// ---------------------------------------------------------------------------
// Keep-alive HTTP/1.1 client: one request in flight per connection.

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  using Done = std::function<void(bool ok)>;
  // tls: over TLS, with a blocking handshake once connected.
  HttpConn(asio::io_context& io, std::string request, SSL_CTX* tls = nullptr)
      : sock_(io), request_(std::move(request)), tlsContext_(tls) {}
  ~HttpConn() {
    if (ssl_) SSL_free(ssl_);
  }

  void Connect(const tcp::endpoint& ep, std::function<void(bool)> then) {
    sock_.async_connect(ep, [self = shared_from_this(), then](boost::system::error_code ec) {
      if (!ec) self->sock_.set_option(tcp::no_delay(true));
      if (!ec && self->tlsContext_) {
        self->sock_.non_blocking(true, ec);
        self->ssl_ = SSL_new(self->tlsContext_);
        if (!ec && !(self->ssl_ && connectTLS(self->ssl_, self->sock_.native_handle()))) {
          ec = asio::error::connection_refused;
        }
      }
      then(!ec);
    });
  }

  void Request(Done done) {
    done_ = std::move(done);
    if (ssl_) {
      // One small request: written in place, waiting for room if need be.
      std::size_t at = 0;
      while (at < request_.size()) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, request_.data() + at, request_.size() - at, &n) == 1) {
          at += n;
          continue;
        }
        int e = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        pollfd p{sock_.native_handle(), POLLOUT, 0};
        if (e != SSL_ERROR_WANT_WRITE || ::poll(&p, 1, 10000) <= 0) return finish(false);
      }
      return readResponse();
    }
    asio::async_write(sock_, asio::buffer(request_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->finish(false);
                        self->readResponse();
                      });
  }

 private:
  void readResponse() {
    if (ssl_) {
      // Everything decrypted first: OpenSSL may hold what the socket no
      // longer shows.
      for (;;) {
        if (tryParse()) return;
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, chunk_.data(), chunk_.size(), &n) != 1) break;
        in_.append(chunk_.data(), n);
      }
      int e = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ) return finish(false);
      sock_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (ec) return self->finish(false);
                         self->readResponse();
                       });
      return;
    }
    if (tryParse()) return;
    sock_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            if (ec) return self->finish(false);
                            self->in_.append(self->chunk_.data(), n);
                            self->readResponse();
                          });
  }

  // A whole response in in_: consume it and report. Only Content-Length
  // bodies, which is what the servers under test send.
  bool tryParse() {
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    std::string head = in_.substr(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto cl = head.find("content-length:");
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    if (in_.size() < end + 4 + length) return false;
    bool ok = head.rfind("http/1.1 200", 0) == 0;
    in_.erase(0, end + 4 + length);
    finish(ok);
    return true;
  }

  void finish(bool ok) {
    auto d = std::move(done_);
    done_ = nullptr;
    if (d) d(ok);
  }

  tcp::socket sock_;
  std::string request_;
  SSL_CTX* tlsContext_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  std::array<char, 8192> chunk_{};
  Done done_;
};

std::string buildPost(const std::string& host, int port, const std::string& path,
                      const std::string& body, const std::string& cookie) {
  std::string r =
      "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n";
  if (!cookie.empty()) r += "Cookie: " + cookie + "\r\n";
  r += "\r\n" + body;
  return r;
}

// ---------------------------------------------------------------------------

struct Report {
  std::ostringstream out;
  bool first = true;
  void num(const std::string& key, double v) {
    out << (first ? "" : ",") << "\"" << key << "\":" << v;
    first = false;
  }
  std::string str() const {
    std::string s = "{";
    s += out.str();
    s += '}';
    return s;
  }
};

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---------------------------------------------------------------------------
// Self-test of the frame reader and writer (`loadgen --self-test`): the
// figures are only as good as the count of frames behind them, so run.sh
// runs this before trusting any of them.

struct RecordingSink {
  std::vector<std::string> events;
  void OnMessage(std::string_view t) { events.push_back("M" + std::string(t)); }
  void OnPing(std::string_view t) { events.push_back("P" + std::string(t)); }
  void OnClose(std::string_view t) { events.push_back("C" + std::string(t)); }
  void OnError() { events.push_back("E"); }
};

// A server frame: unmasked, with the length in the form asked for (a
// non-minimal form is legal to read, and tests the wide headers cheaply).
std::string serverFrame(unsigned b0, std::string_view payload, int lengthBytes = 0) {
  std::string f(1, static_cast<char>(b0));
  const std::uint64_t n = payload.size();
  if (lengthBytes == 0) lengthBytes = n < 126 ? 0 : n <= 0xffff ? 2 : 8;
  if (lengthBytes == 0) {
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(lengthBytes == 2 ? 126 : 127));
    for (int i = lengthBytes - 1; i >= 0; --i) f.push_back(static_cast<char>(n >> (8 * i)));
  }
  f.append(payload);
  return f;
}

// Feeds `stream` in the pieces `cuts` makes of it and returns what the
// reader reported.
std::vector<std::string> feedInPieces(const std::string& stream,
                                      const std::vector<std::size_t>& cuts) {
  FrameReader reader;
  RecordingSink sink;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    std::string piece = stream.substr(at, end - at);
    if (!reader.Feed(piece.data(), piece.size(), sink)) break;
    at = end;
  }
  return sink.events;
}

int selfTest() {
  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::cerr << "self-test: " << what << "\n";
      ++failures;
    }
  };
  const std::string mid(300, 'm');
  const std::string big(70000, 'b');
  std::string masked;
  appendClientFrame(masked, 0x1, "masked", 0x01020304u);

  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"7-bit text", serverFrame(0x81, "hello"), {"Mhello"}},
      {"16-bit text", serverFrame(0x81, mid), {"M" + mid}},
      {"64-bit length", serverFrame(0x82, mid, 8), {"M" + mid}},
      {"empty message", serverFrame(0x81, ""), {"M"}},
      {"fragments with a ping between",
       serverFrame(0x01, "ab") + serverFrame(0x89, "pp") + serverFrame(0x00, "cd") +
           serverFrame(0x80, "ef"),
       {"Ppp", "Mabcdef"}},
      {"pong ignored, then two messages",
       serverFrame(0x8a, "x") + serverFrame(0x81, "1") + serverFrame(0x81, "2"),
       {"M1", "M2"}},
      {"masked frame read anyway", masked, {"Mmasked"}},
      {"close stops the stream",
       serverFrame(0x88, "\x03\xe8") + serverFrame(0x81, "after"),
       {"C\x03\xe8"}},
      {"continuation without a start", serverFrame(0x80, "x"), {"E"}},
      {"new message inside a fragmented one",
       serverFrame(0x01, "a") + serverFrame(0x81, "b"),
       {"E"}},
      {"unknown opcode", serverFrame(0x83, "x"), {"E"}},
  };
  for (const auto& c : cases) {
    // Whole, and split in two at every byte: a read may end anywhere.
    expect(feedInPieces(c.stream, {}) == c.events, c.name + ": whole");
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
      if (feedInPieces(c.stream, {cut}) != c.events) {
        expect(false, c.name + ": split at " + std::to_string(cut));
        break;
      }
    }
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < c.stream.size(); ++i) bytes.push_back(i);
    expect(feedInPieces(c.stream, bytes) == c.events, c.name + ": one byte at a time");
  }

  // A large message in read-sized pieces, behind a small one in the same read.
  {
    std::string stream = serverFrame(0x81, "x") + serverFrame(0x82, big) + serverFrame(0x81, "y");
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1000; at < stream.size(); at += 1000) cuts.push_back(at);
    expect(feedInPieces(stream, cuts) == std::vector<std::string>{"Mx", "M" + big, "My"},
           "64-bit frame in pieces");
  }
  // A length no server sends is refused before anything is buffered.
  {
    std::string huge = "\x82\x7f";
    for (int i = 0; i < 8; ++i) huge.push_back(static_cast<char>(i == 0 ? 0x7f : 0xff));
    expect(feedInPieces(huge, {}) == std::vector<std::string>{"E"}, "absurd length");
  }
  // What a client writes: masked, every length form, and unmasks back.
  for (std::size_t n : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535},
                        std::size_t{65536}}) {
    std::string payload(n, 'p');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string frame;
    appendClientFrame(frame, 0x1, payload, nextMask());
    const std::size_t hdr = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
    expect(frame.size() == hdr + 4 + n, "client frame size for " + std::to_string(n));
    expect((static_cast<unsigned char>(frame[1]) & 0x80u) != 0,
           "client frame masked for " + std::to_string(n));
    expect(n < 8 || frame.compare(hdr + 4, 8, payload, 0, 8) != 0,
           "client payload masked for " + std::to_string(n));
    expect(feedInPieces(frame, {}) == std::vector<std::string>{"M" + payload},
           "client frame reads back for " + std::to_string(n));
  }
  std::cout << (failures ? "self-test failed" : "self-test ok") << std::endl;
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--self-test") return selfTest();
  Options opts = parseArgs(argc, argv);
  raiseFileLimit();
  Generator g(opts);
  if (opts.tls) g.tls = newClientContext();
  SSL_CTX* triggerTLS = opts.triggerTLS ? newClientContext() : nullptr;
  Report rep;
  auto work = asio::make_work_guard(g.io);
  std::thread ioThread([&] { g.io.run(); });
  auto onIO = [&](std::function<void()> fn) { asio::post(g.io, std::move(fn)); };
  // Runs fn on the I/O thread and waits for it: for what the I/O thread
  // owns (latency lists) and the main thread wants to read or reset.
  auto onIOAndWait = [&](std::function<void()> fn) {
    std::promise<void> done;
    onIO([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };

  const int n = opts.sockets;
  g.clients.resize(static_cast<std::size_t>(n));
  g.authSentAt.assign(static_cast<std::size_t>(n), 0);
  std::int64_t rss0 = rssKiB(opts.pids);
  rep.num("rss_before_kib", static_cast<double>(rss0));

  // Connect.
  if (n > 0) {
    auto t0 = Clock::now();
    onIO([&] {
      g.openMore();
      g.sweepStale();
    });
    waitFor(
        g.wake, [&] { return g.opened + g.openFailed >= n; }, opts.phaseTimeout);
    rep.num("sockets_open", g.opened);
    rep.num("sockets_failed", g.openFailed);
    rep.num("connect_seconds", std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // Authenticate.
  if (n > 0 && !opts.sessionPattern.empty()) {
    g.phase = Phase::Auth;
    std::int64_t cpu0 = cpuNs(opts.pids);
    std::int64_t db0 = dbCpuNs(opts.dbPid);
    auto t0 = Clock::now();
    onIO([&] { g.authMore(); });
    waitFor(
        g.wake, [&] { return g.authOK + g.authNG >= g.opened; }, opts.phaseTimeout);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::int64_t cpu1 = cpuNs(opts.pids);
    std::int64_t db1 = dbCpuNs(opts.dbPid);
    std::vector<double> lat;
    onIOAndWait([&] { lat = g.authLatencyUs; });
    rep.num("auth_ok", g.authOK);
    rep.num("auth_ng", g.authNG);
    rep.num("auth_per_sec", g.authOK / secs);
    rep.num("auth_p50_us", percentile(lat, 0.5));
    rep.num("auth_p99_us", percentile(lat, 0.99));
    rep.num("auth_cpu_us_per_auth",
            g.authOK ? static_cast<double>(cpu1 - cpu0) / 1000.0 / g.authOK : 0);
    if (opts.dbPid > 0) {
      rep.num("auth_db_cpu_us_per_auth",
              g.authOK ? static_cast<double>(db1 - db0) / 1000.0 / g.authOK : 0);
    }
  }

  // Idle memory: what the open (and authenticated) sockets cost the server.
  // The settle is a pause on purpose, not a wait for anything.
  if (n > 0) {
    g.phase = Phase::Idle;
    std::this_thread::sleep_for(std::chrono::duration<double>(opts.idleSettle));
    std::int64_t rss1 = rssKiB(opts.pids);
    rep.num("rss_after_kib", static_cast<double>(rss1));
    rep.num("rss_per_socket_kib", g.opened ? static_cast<double>(rss1 - rss0) / g.opened : 0);
  }

  // Fan-out rounds, once per trigger kind named (e.g. "ws,http").
  std::vector<std::string> triggers;
  for (std::size_t pos = 0; opts.rounds > 0 && pos < opts.trigger.size();) {
    auto comma = opts.trigger.find(',', pos);
    if (comma == std::string::npos) comma = opts.trigger.size();
    triggers.push_back(opts.trigger.substr(pos, comma - pos));
    pos = comma + 1;
  }
  for (const auto& trigger : triggers) {
    g.phase = Phase::Idle;
    std::shared_ptr<HttpConn> http;
    int expected = g.opened;
    g.triggerIndex = -1;
    if (trigger == "ws") {
      for (std::size_t i = 0; i < g.clients.size() && g.triggerIndex < 0; ++i) {
        if (g.clients[i] && g.clients[i]->Open()) g.triggerIndex = static_cast<int>(i);
      }
      if (g.triggerIndex < 0) usage("no socket opened");
      expected = g.opened - 1;
    } else if (trigger == "http") {
      http = std::make_shared<HttpConn>(
          g.io, buildPost(opts.host, opts.triggerPort, opts.triggerPath, opts.triggerBody, {}),
          triggerTLS);
      std::atomic<int> connected{0};
      tcp::endpoint ep(asio::ip::make_address(opts.host),
                       static_cast<unsigned short>(opts.triggerPort));
      onIO([&] {
        http->Connect(ep, [&](bool ok) {
          connected = ok ? 1 : -1;
          g.wake.Poke();
        });
      });
      waitFor(
          g.wake, [&] { return connected != 0; }, 10);
      if (connected != 1) usage("trigger connection failed");
    } else {
      usage("unknown trigger " + trigger);
    }
    onIOAndWait([&] {
      g.frameLatencyUs.clear();
      g.frameLatencyUs.reserve(static_cast<std::size_t>(expected) *
                               static_cast<std::size_t>(opts.rounds));
    });
    g.roundTarget = expected;
    // The phase store publishes triggerIndex to the I/O thread.
    g.phase = Phase::Fanout;
    if (opts.startAt > 0) {
      auto at = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(opts.startAt)));
      if (at > std::chrono::system_clock::now()) std::this_thread::sleep_until(at);
      rep.num(
          "late_start_ms",
          std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - at).count());
    }
    int completeRounds = 0;
    double busySecs = 0;
    std::vector<double> dbPerRound;
    // The walks over the database's processes between rounds are the
    // generator's CPU but not its reading: kept out of its figure.
    std::int64_t dbReadingNs = 0;
    std::int64_t cpu0 = cpuNs(opts.pids);
    std::int64_t self0 = selfCpuNs();
    std::int64_t db0 = dbCpuNs(opts.dbPid);
    for (int r = 0; r < opts.rounds; ++r) {
      g.roundReceived = 0;
      g.roundStart = nowNs();
      auto t0 = Clock::now();
      onIO([&] {
        if (http)
          http->Request([](bool) {});
        else
          g.clients[static_cast<std::size_t>(g.triggerIndex)]->Send(opts.triggerFrame);
      });
      // Only the I/O thread's poke at the round's last frame, or the
      // deadline, wakes this wait.
      bool all = waitFor(
          g.wake, [&] { return g.roundReceived.load(std::memory_order_acquire) >= expected; }, 20,
          std::chrono::hours(1));
      busySecs += std::chrono::duration<double>(Clock::now() - t0).count();
      if (all) ++completeRounds;
      // Let the stragglers of an incomplete round land before the next.
      if (!all) std::this_thread::sleep_for(std::chrono::seconds(1));
      if (opts.dbPid > 0) {
        std::int64_t reading0 = threadCpuNs();
        std::int64_t db = dbCpuNs(opts.dbPid);
        dbReadingNs += threadCpuNs() - reading0;
        dbPerRound.push_back(static_cast<double>(db - db0) / 1000.0);
        db0 = db;
      }
    }
    std::int64_t cpu1 = cpuNs(opts.pids);
    std::int64_t self1 = selfCpuNs();
    g.phase = Phase::Idle;
    std::vector<double> lat;
    onIOAndWait([&] { lat = g.frameLatencyUs; });
    // The time the last socket of each round got its frame.
    std::vector<double> lastUs;
    for (int r = 0; r < opts.rounds && expected > 0; ++r) {
      auto begin =
          lat.begin() + std::min<std::size_t>(lat.size(), static_cast<std::size_t>(r) * expected);
      auto end = lat.begin() +
                 std::min<std::size_t>(lat.size(), static_cast<std::size_t>(r + 1) * expected);
      if (begin != end) lastUs.push_back(*std::max_element(begin, end));
    }
    double delivered = static_cast<double>(lat.size());
    std::string k = "fanout_" + trigger + "_";
    rep.num(k + "receivers", expected);
    rep.num(k + "rounds", opts.rounds);
    rep.num(k + "complete_rounds", completeRounds);
    rep.num(k + "delivered", delivered);
    rep.num(k + "frames_per_sec", busySecs > 0 ? delivered / busySecs : 0);
    rep.num(k + "cpu_us_per_frame",
            delivered > 0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / delivered : 0);
    rep.num(
        k + "client_cpu_us_per_frame",
        delivered > 0 ? static_cast<double>(self1 - self0 - dbReadingNs) / 1000.0 / delivered : 0);
    rep.num(k + "frame_p50_us", percentile(lat, 0.5));
    rep.num(k + "frame_p99_us", percentile(lat, 0.99));
    rep.num(k + "last_p50_us", percentile(lastUs, 0.5));
    rep.num(k + "last_p99_us", percentile(lastUs, 0.99));
    if (opts.dbPid > 0) {
      // Read between rounds, so each round's figure holds its trigger's
      // session look-up and nothing of the generator's own phases.
      rep.num(k + "db_cpu_us_per_round_p50", percentile(dbPerRound, 0.5));
      double sum = 0;
      for (double v : dbPerRound) sum += v;
      rep.num(k + "db_cpu_us_per_round",
              dbPerRound.empty() ? 0 : sum / static_cast<double>(dbPerRound.size()));
    }
  }

  // HTTP ingest.
  if (opts.ingestConns > 0) {
    std::string req =
        buildPost(opts.host, opts.ingestPort, opts.ingestPath, opts.ingestBody, opts.ingestCookie);
    tcp::endpoint ep(asio::ip::make_address(opts.host),
                     static_cast<unsigned short>(opts.ingestPort));
    std::vector<std::shared_ptr<HttpConn>> conns;
    std::atomic<int> up{0}, down{0};
    for (int i = 0; i < opts.ingestConns; ++i)
      conns.push_back(std::make_shared<HttpConn>(g.io, req));
    onIO([&] {
      for (auto& c : conns) {
        c->Connect(ep, [&](bool ok) {
          (ok ? up : down)++;
          if (up + down >= opts.ingestConns) g.wake.Poke();
        });
      }
    });
    waitFor(
        g.wake, [&] { return up + down >= opts.ingestConns; }, 10);
    std::atomic<long> okCount{0}, failCount{0}, issued{0};
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};
    auto retire = [&] {
      if (--active == 0) g.wake.Poke();
    };
    std::function<void(std::shared_ptr<HttpConn>)> loop = [&](std::shared_ptr<HttpConn> c) {
      if (stop || issued.fetch_add(1) >= opts.ingestMax) return retire();
      c->Request([&, c](bool ok) {
        (ok ? okCount : failCount)++;
        if (!ok) return retire();
        loop(c);
      });
    };
    std::int64_t cpu0 = cpuNs(opts.pids);
    std::int64_t self0 = selfCpuNs();
    std::int64_t db0 = dbCpuNs(opts.dbPid);
    auto t0 = Clock::now();
    active = up.load();
    onIO([&] {
      for (auto& c : conns) loop(c);
    });
    // Timed: the run lasts ingestSeconds unless every connection failed.
    waitFor(
        g.wake, [&] { return active <= 0; }, opts.ingestSeconds);
    stop = true;
    waitFor(
        g.wake, [&] { return active <= 0; }, 10);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::int64_t cpu1 = cpuNs(opts.pids);
    std::int64_t self1 = selfCpuNs();
    std::int64_t db1 = dbCpuNs(opts.dbPid);
    auto ok = static_cast<double>(okCount);
    rep.num("ingest_conns", up);
    rep.num("ingest_ok", ok);
    rep.num("ingest_failed", static_cast<double>(failCount));
    rep.num("ingest_per_sec", ok / secs);
    rep.num("ingest_cpu_us_per_req", ok > 0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / ok : 0);
    rep.num("ingest_client_cpu_us_per_req",
            ok > 0 ? static_cast<double>(self1 - self0) / 1000.0 / ok : 0);
    if (opts.dbPid > 0) {
      rep.num("ingest_db_cores", static_cast<double>(db1 - db0) / 1e9 / secs);
      rep.num("ingest_db_cpu_us_per_req",
              ok > 0 ? static_cast<double>(db1 - db0) / 1000.0 / ok : 0);
    }
  }

  rep.num("stray_frames", static_cast<double>(g.strayFrames));
  rep.num("closed_by_server", g.closed);
  std::cout << rep.str() << std::endl;

  // Sockets close with the process; the servers see resets, which is fine.
  std::fflush(stdout);
  std::_Exit(0);
}
