// Load generator: many WebSocket clients and keep-alive HTTP clients from
// one process, all on loopback. One I/O thread does every read and write;
// the main thread walks the phases (connect, authenticate, fan-out rounds,
// HTTP ingest) and waits on counters, each wait bounded by a deadline.
//
// The server's CPU time is read from /proc/PID/task/*/schedstat (ns) and
// its memory from /proc/PID/status around each phase, for every --pid given.
//
// Prints one JSON object of figures on standard output.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <array>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/";
  int sockets = 100;
  int sources = 4;         // 127.0.0.2 .. 127.0.0.(1+sources)
  int connectWindow = 256; // connections in flight at once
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
  std::string triggerPath;
  std::string triggerBody;
  int rounds = 0;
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
      {"--trigger-path", [&](const std::string& v) { o.triggerPath = v; }},
      {"--trigger-body", [&](const std::string& v) { o.triggerBody = v; }},
      {"--rounds", [&](const std::string& v) { o.rounds = std::stoi(v); }},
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

std::int64_t cpuNs(const std::vector<int>& pids) {
  std::int64_t total = 0;
  for (int pid : pids) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      std::int64_t ns = 0;
      if (f >> ns) total += ns;
    }
    closedir(d);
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

// Waits until done() or the deadline; polls, never a fixed sleep.
bool waitFor(const std::function<bool()>& done, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// ---------------------------------------------------------------------------
// WebSocket clients

enum class Phase { Connect, Auth, Fanout, Idle };

struct Generator;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, Generator& g, int index) : ws_(io), g_(g), index_(index) {}

  void Start(const tcp::endpoint& server, const asio::ip::address& source, const std::string& host,
             const std::string& path);
  void Send(std::string text);
  int Index() const { return index_; }

 private:
  void read();
  void onRead(beast::error_code ec, std::size_t);
  void writeNext();

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  Generator& g_;
  int index_;
};

struct Generator {
  explicit Generator(Options o) : opts(std::move(o)) {}

  Options opts;
  asio::io_context io{1};
  std::vector<std::shared_ptr<Client>> clients;
  std::atomic<Phase> phase{Phase::Connect};

  // Connect phase (I/O thread).
  int nextToOpen = 0;
  int openInFlight = 0;
  std::atomic<int> opened{0}, openFailed{0}, closed{0};

  // Auth phase (I/O thread writes, main reads after the counter settles).
  int nextToAuth = 0;
  int authInFlight = 0;
  std::vector<std::int64_t> authSentAt;
  std::vector<double> authLatencyUs;
  std::atomic<int> authOK{0}, authNG{0};

  // Fan-out rounds.
  std::atomic<std::int64_t> roundStart{0};
  std::atomic<int> roundReceived{0};
  int triggerIndex = -1;
  std::vector<double> frameLatencyUs;  // every delivered frame of every round
  std::atomic<long> strayFrames{0};

  tcp::endpoint server() const { return {asio::ip::make_address(opts.host), static_cast<unsigned short>(opts.port)}; }
  asio::ip::address source(int i) const {
    if (opts.sources <= 0) return asio::ip::make_address("127.0.0.1");
    return asio::ip::make_address_v4(0x7f000002u + static_cast<unsigned>(i % opts.sources));
  }

  void openMore() {
    while (openInFlight < opts.connectWindow && nextToOpen < opts.sockets) {
      int i = nextToOpen++;
      ++openInFlight;
      auto c = std::make_shared<Client>(io, *this, i);
      clients[static_cast<std::size_t>(i)] = c;
      c->Start(server(), source(i), opts.host, opts.path);
    }
  }

  void onOpen(int index, bool ok) {
    --openInFlight;
    (ok ? opened : openFailed)++;
    // A socket that never opened takes no part in the later phases.
    if (!ok) clients[static_cast<std::size_t>(index)].reset();
    openMore();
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
      if (!c) continue;
      ++authInFlight;
      authSentAt[static_cast<std::size_t>(i)] = nowNs();
      c->Send(R"({"action":"connect_s","session_id":")" + sessionFor(i) + R"(","_msgID":)" +
              std::to_string(i) + "}");
    }
  }

  void onFrame(int index, std::string_view text) {
    switch (phase.load()) {
      case Phase::Auth: {
        auto sent = authSentAt[static_cast<std::size_t>(index)];
        if (sent == 0) { ++strayFrames; return; }
        authSentAt[static_cast<std::size_t>(index)] = 0;
        authLatencyUs.push_back(static_cast<double>(nowNs() - sent) / 1000.0);
        bool ok = text.find(R"("result":"ok")") != std::string_view::npos;
        (ok ? authOK : authNG)++;
        --authInFlight;
        authMore();
        return;
      }
      case Phase::Fanout: {
        if (index == triggerIndex) return;  // its own reply
        frameLatencyUs.push_back(static_cast<double>(nowNs() - roundStart.load()) / 1000.0);
        roundReceived.fetch_add(1, std::memory_order_release);
        return;
      }
      default:
        ++strayFrames;
    }
  }
};

void Client::Start(const tcp::endpoint& server, const asio::ip::address& source, const std::string& host,
                   const std::string& path) {
  auto& sock = beast::get_lowest_layer(ws_).socket();
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
  if (ec) {
    g_.onOpen(index_, false);
    return;
  }
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  sock.async_connect(server, [self = shared_from_this(), host, path](beast::error_code ec) {
    if (ec) return self->g_.onOpen(self->index_, false);
    self->ws_.async_handshake(host, path, [self](beast::error_code ec) {
      beast::get_lowest_layer(self->ws_).expires_never();
      if (ec) return self->g_.onOpen(self->index_, false);
      self->ws_.text(true);
      self->g_.onOpen(self->index_, true);
      self->read();
    });
  });
}

void Client::read() {
  ws_.async_read(buffer_, beast::bind_front_handler(&Client::onRead, shared_from_this()));
}

void Client::onRead(beast::error_code ec, std::size_t) {
  if (ec) {
    g_.closed++;
    return;
  }
  auto data = buffer_.data();
  g_.onFrame(index_, std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer_.consume(buffer_.size());
  read();
}

void Client::Send(std::string text) {
  queue_.push_back(std::move(text));
  if (queue_.size() == 1) writeNext();
}

void Client::writeNext() {
  ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->queue_.pop_front();
    if (ec) return;
    if (!self->queue_.empty()) self->writeNext();
  });
}

// ---------------------------------------------------------------------------
// Keep-alive HTTP/1.1 client: one request in flight per connection.

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  using Done = std::function<void(bool ok)>;
  HttpConn(asio::io_context& io, std::string request) : sock_(io), request_(std::move(request)) {}

  void Connect(const tcp::endpoint& ep, std::function<void(bool)> then) {
    sock_.async_connect(ep, [self = shared_from_this(), then](beast::error_code ec) {
      if (!ec) self->sock_.set_option(tcp::no_delay(true));
      then(!ec);
    });
  }

  void Request(Done done) {
    done_ = std::move(done);
    asio::async_write(sock_, asio::buffer(request_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish(false);
      self->readResponse();
    });
  }

 private:
  void readResponse() {
    if (tryParse()) return;
    sock_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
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
  std::string in_;
  std::array<char, 8192> chunk_{};
  Done done_;
};

std::string buildPost(const std::string& host, int port, const std::string& path, const std::string& body,
                      const std::string& cookie) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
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

}  // namespace

int main(int argc, char** argv) {
  Options opts = parseArgs(argc, argv);
  raiseFileLimit();
  Generator g(opts);
  Report rep;
  auto work = asio::make_work_guard(g.io);
  std::thread ioThread([&] { g.io.run(); });
  auto onIO = [&](std::function<void()> fn) { asio::post(g.io, std::move(fn)); };

  const int n = opts.sockets;
  g.clients.resize(static_cast<std::size_t>(n));
  g.authSentAt.assign(static_cast<std::size_t>(n), 0);
  std::int64_t rss0 = rssKiB(opts.pids);
  rep.num("rss_before_kib", static_cast<double>(rss0));

  // Connect.
  if (n > 0) {
    auto t0 = Clock::now();
    onIO([&] { g.openMore(); });
    waitFor([&] { return g.opened + g.openFailed >= n; }, opts.phaseTimeout);
    rep.num("sockets_open", g.opened);
    rep.num("sockets_failed", g.openFailed);
    rep.num("connect_seconds", std::chrono::duration<double>(Clock::now() - t0).count());
  }

  // Authenticate.
  if (n > 0 && !opts.sessionPattern.empty()) {
    g.phase = Phase::Auth;
    std::int64_t cpu0 = cpuNs(opts.pids);
    auto t0 = Clock::now();
    onIO([&] { g.authMore(); });
    waitFor([&] { return g.authOK + g.authNG >= g.opened; }, opts.phaseTimeout);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::int64_t cpu1 = cpuNs(opts.pids);
    std::vector<double> lat;
    std::promise<void> copied;
    onIO([&] { lat = g.authLatencyUs; copied.set_value(); });
    copied.get_future().wait();
    rep.num("auth_ok", g.authOK);
    rep.num("auth_ng", g.authNG);
    rep.num("auth_per_sec", g.authOK / secs);
    rep.num("auth_p50_us", percentile(lat, 0.5));
    rep.num("auth_p99_us", percentile(lat, 0.99));
    rep.num("auth_cpu_us_per_auth", g.authOK ? static_cast<double>(cpu1 - cpu0) / 1000.0 / g.authOK : 0);
  }

  // Idle memory: what the open (and authenticated) sockets cost the server.
  if (n > 0) {
    g.phase = Phase::Idle;
    waitFor([] { return false; }, opts.idleSettle);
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
        if (g.clients[i]) g.triggerIndex = static_cast<int>(i);
      }
      if (g.triggerIndex < 0) usage("no socket opened");
      expected = g.opened - 1;
    } else if (trigger == "http") {
      http = std::make_shared<HttpConn>(
          g.io, buildPost(opts.host, opts.triggerPort, opts.triggerPath, opts.triggerBody, {}));
      std::atomic<int> connected{0};
      tcp::endpoint ep(asio::ip::make_address(opts.host), static_cast<unsigned short>(opts.triggerPort));
      onIO([&] { http->Connect(ep, [&](bool ok) { connected = ok ? 1 : -1; }); });
      waitFor([&] { return connected != 0; }, 10);
      if (connected != 1) usage("trigger connection failed");
    } else {
      usage("unknown trigger " + trigger);
    }
    {
      std::promise<void> cleared;
      onIO([&] { g.frameLatencyUs.clear(); cleared.set_value(); });
      cleared.get_future().wait();
    }
    // The phase store publishes triggerIndex to the I/O thread.
    g.phase = Phase::Fanout;
    int completeRounds = 0;
    double busySecs = 0;
    std::int64_t cpu0 = cpuNs(opts.pids);
    for (int r = 0; r < opts.rounds; ++r) {
      g.roundReceived = 0;
      g.roundStart = nowNs();
      auto t0 = Clock::now();
      onIO([&] {
        if (http) http->Request([](bool) {});
        else g.clients[static_cast<std::size_t>(g.triggerIndex)]->Send(opts.triggerFrame);
      });
      bool all = waitFor([&] { return g.roundReceived.load(std::memory_order_acquire) >= expected; }, 20);
      busySecs += std::chrono::duration<double>(Clock::now() - t0).count();
      if (all) ++completeRounds;
      // Let the stragglers of an incomplete round land before the next.
      if (!all) waitFor([] { return false; }, 1);
    }
    std::int64_t cpu1 = cpuNs(opts.pids);
    g.phase = Phase::Idle;
    std::vector<double> lat;
    std::promise<void> copied;
    onIO([&] { lat = g.frameLatencyUs; copied.set_value(); });
    copied.get_future().wait();
    // The time the last socket of each round got its frame.
    std::vector<double> lastUs;
    for (int r = 0; r < opts.rounds && expected > 0; ++r) {
      auto begin = lat.begin() + std::min<std::size_t>(lat.size(), static_cast<std::size_t>(r) * expected);
      auto end = lat.begin() + std::min<std::size_t>(lat.size(), static_cast<std::size_t>(r + 1) * expected);
      if (begin != end) lastUs.push_back(*std::max_element(begin, end));
    }
    double delivered = static_cast<double>(lat.size());
    std::string k = "fanout_" + trigger + "_";
    rep.num(k + "receivers", expected);
    rep.num(k + "rounds", opts.rounds);
    rep.num(k + "complete_rounds", completeRounds);
    rep.num(k + "delivered", delivered);
    rep.num(k + "frames_per_sec", busySecs > 0 ? delivered / busySecs : 0);
    rep.num(k + "cpu_us_per_frame", delivered > 0 ? static_cast<double>(cpu1 - cpu0) / 1000.0 / delivered : 0);
    rep.num(k + "frame_p50_us", percentile(lat, 0.5));
    rep.num(k + "frame_p99_us", percentile(lat, 0.99));
    rep.num(k + "last_p50_us", percentile(lastUs, 0.5));
    rep.num(k + "last_p99_us", percentile(lastUs, 0.99));
  }

  // HTTP ingest.
  if (opts.ingestConns > 0) {
    std::string req = buildPost(opts.host, opts.ingestPort, opts.ingestPath, opts.ingestBody, opts.ingestCookie);
    tcp::endpoint ep(asio::ip::make_address(opts.host), static_cast<unsigned short>(opts.ingestPort));
    std::vector<std::shared_ptr<HttpConn>> conns;
    std::atomic<int> up{0}, down{0};
    for (int i = 0; i < opts.ingestConns; ++i) conns.push_back(std::make_shared<HttpConn>(g.io, req));
    onIO([&] {
      for (auto& c : conns) c->Connect(ep, [&](bool ok) { (ok ? up : down)++; });
    });
    waitFor([&] { return up + down >= opts.ingestConns; }, 10);
    std::atomic<long> okCount{0}, failCount{0}, issued{0};
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};
    std::function<void(std::shared_ptr<HttpConn>)> loop = [&](std::shared_ptr<HttpConn> c) {
      if (stop || issued.fetch_add(1) >= opts.ingestMax) {
        --active;
        return;
      }
      c->Request([&, c](bool ok) {
        (ok ? okCount : failCount)++;
        if (!ok) {
          --active;
          return;
        }
        loop(c);
      });
    };
    std::int64_t cpu0 = cpuNs(opts.pids);
    auto t0 = Clock::now();
    active = up.load();
    onIO([&] {
      for (auto& c : conns) loop(c);
    });
    waitFor([&] { return active <= 0; }, opts.ingestSeconds);
    stop = true;
    waitFor([&] { return active <= 0; }, 10);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::int64_t cpu1 = cpuNs(opts.pids);
    rep.num("ingest_conns", up);
    rep.num("ingest_ok", static_cast<double>(okCount));
    rep.num("ingest_failed", static_cast<double>(failCount));
    rep.num("ingest_per_sec", static_cast<double>(okCount) / secs);
    rep.num("ingest_cpu_us_per_req", okCount ? static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(okCount) : 0);
  }

  rep.num("stray_frames", static_cast<double>(g.strayFrames));
  rep.num("closed_by_server", g.closed);
  std::cout << rep.str() << std::endl;

  // Sockets close with the process; the servers see resets, which is fine.
  std::fflush(stdout);
  std::_Exit(0);
}
