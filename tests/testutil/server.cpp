/*
 * Runs the real server as a child process for tests and talks HTTP to it. The TestServer
 * constructor writes a config into its temporary directory, forks and executes the binary, and may
 * wait until the port accepts connections. pid_ tracks the child: once it has been reaped the
 * field becomes -1, and the signalling and waiting methods have nothing left to act on. Output and
 * logs are read back from files in the same directory. The HTTP helpers need only a port and
 * report failures through the reply.
 */
#include "testutil/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace kestrova::testutil {

namespace json = support::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The first port of the kernel's range for outgoing connections.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (!(in >> low >> high)) return 32768;
  return low;
}

bool canListen(int port) {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  // Without this, old connections in TIME_WAIT could make a free port look taken. Each step runs
  // only if the one before succeeded, and the acceptor closes the port again on return.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace

// A port the kernel chose for bind(0) comes from the range it also takes the
// source ports of outgoing connections from, and the tests running beside
// this one open thousands of those on loopback: between this check and the
// server's own bind, one of them may take it. Below that range a port is
// only taken by a listener asking for it. Each process starts at a random
// place there, so that test programs running at once try different ports,
// and never hands out one port twice.
int FreePort() {
  constexpr int lowest = 10000;
  static std::mutex mutex;
  static int next = 0;
  std::lock_guard lock(mutex);
  const int below = ephemeralLow();
  // With a lower bound of 32768 the span is 22768, giving candidates 10000 to 32767. A span under
  // 1000, or a negative one, goes straight to the kernel's choice below.
  if (below - lowest >= 1000) {
    const int span = below - lowest;
    // 0 marks the start as not yet drawn; real candidates are at least 10000.
    if (next == 0) next = lowest + static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
    for (int tries = 0; tries < span; ++tries) {
      const int port = next;
      // Moves on before the check, so the next call begins after the port returned here; past the
      // last one it wraps to 10000.
      next = next + 1 < below ? next + 1 : lowest;
      if (canListen(port)) return port;
    }
  }
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool PortAccepts(int port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  // The connection closes on return, so the server sees a client that connects and sends nothing.
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

namespace {

// The server binary sits one level above the test executables
// (build/kestrovaws beside build/tests/).
std::string serverBinary() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "kestrovaws";
  // readlink writes no terminating zero, so the length comes from n. From /w/build/tests/t the
  // result is /w/build/kestrovaws.
  std::string self(buf, static_cast<std::size_t>(n));
  std::string dir = self.substr(0, self.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/kestrovaws";
}

// A file that does not exist yet reads as an empty string, so logs can be polled before the server
// creates them.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TestServer::TestServer(const PgParams& db, ServerOptions options) {
  json::object node = options.node;
  if (options.choosePort) {
    port_ = FreePort();
    node["port"] = port_;
  } else if (auto it = node.find("port"); it != node.end() && it->value().is_int64()) {
    port_ = static_cast<int>(it->value().get_int64());
  }
  if (!node.contains("ipaddr")) node["ipaddr"] = "127.0.0.1";
  // Replaces any log section from the options, because Log reads its files from this directory.
  node["log"] = json::object{{"appenders", json::array{
      json::object{{"category", "info"}, {"filename", dir_.File("log/info.log")}},
      json::object{{"category", "error"}, {"filename", dir_.File("log/error.log")}},
      json::object{{"category", "debug"}, {"filename", dir_.File("log/debug.log")}}}}};
  json::object root{
      {"DB", json::object{{"dbs", db.host}, {"dbport", db.port}, {"dbname", db.dbname},
                          {"dbuser", db.user}, {"dbpwd", db.password}}},
      {"server", json::object{{"url", "http://127.0.0.1/"}}},
      {"node", node}};
  if (options.external) root["external"] = *options.external;
  if (options.server) root["server"] = *options.server;
  if (options.chatGPT) root["ChatGPT"] = *options.chatGPT;
  configPath_ = dir_.File("default.json");
  dir_.Write("default.json", support::Encode(root, {.indent = 4, .escapeHtml = false}));
  dir_.Write("trace.key", std::string(64, 'a'));

  std::vector<std::string> argv{serverBinary(), "-c", configPath_};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::string outPath = dir_.File("stdout.txt"), errPath = dir_.File("stderr.txt");
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    unsetenv("SERVER_NAME");
    if (options.maxOpenFiles) {
      // Soft and hard limit are equal, so an unprivileged server cannot raise it again.
      rlimit limit{static_cast<rlim_t>(*options.maxOpenFiles), static_cast<rlim_t>(*options.maxOpenFiles)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test.
    _exit(127);
  }
  if (!options.waitReady || port_ == 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child ended early and has just been reaped; forgetting the pid keeps Stop from
      // signalling a process that reuses it.
      pid_ = -1;
      return;
    }
    if (PortAccepts(port_)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a process stopped by Freeze.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void TestServer::Signal(int sig) {
  // kill with 0 or -1 would reach the process group or beyond, hence the check.
  if (pid_ > 0) kill(pid_, sig);
}

void TestServer::Freeze() {
  // The kernel still completes connections into the listen backlog while the process is stopped.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

int TestServer::WaitExit(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The same value stands for death by a signal. After a timeout pid_ is kept, so the caller can
  // wait again or stop the server.
  return -1;
}

std::string TestServer::Log(const std::string& category) const {
  return readAll(dir_.File("log/" + category + ".log"));
}
std::string TestServer::Stdout() const { return readAll(dir_.File("stdout.txt")); }
std::string TestServer::Stderr() const { return readAll(dir_.File("stderr.txt")); }

bool TestServer::WaitForLog(const std::string& category, const std::string& text,
                            std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Searches the whole log before looking at the clock: earlier text counts, and even a zero
    // deadline gets one look.
    if (Log(category).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body, const std::string& contentType,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  return HttpRequestFrom("", port, method, target, body, contentType, headers);
}

HttpReply HttpRequestFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                          const std::string& body, const std::string& contentType,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpReply reply;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(20));
    if (!source.empty()) {
      // Binding needs an open socket; port 0 lets the kernel pick the source port.
      stream.socket().open(tcp::v4());
      stream.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    // set replaces a field of the same name, so callers can override Host and Content-Type, and
    // the last of duplicate names wins.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it must follow the assignment above.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for responses is 8 MB; a body larger than the limit set here makes
    // read throw.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    reply.contentType = std::string(res[http::field::content_type]);
    reply.body = res.body();
    // Reached only if nothing threw, so ok stands for a completely read response.
    reply.ok = true;
  } catch (const std::exception&) {
  }
  return reply;
}

HttpReply RawHttpRequest(int port, const std::string& bytes) {
  HttpReply reply;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // The bytes go out untouched, which lets a test send malformed requests.
    asio::write(stream, asio::buffer(bytes));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    reply.status = static_cast<int>(res.result_int());
    reply.contentType = std::string(res[http::field::content_type]);
    reply.body = res.body();
    reply.ok = true;
  } catch (const std::exception&) {
  }
  return reply;
}

}  // namespace kestrova::testutil
