// The real server binary for integration tests: writes a configuration into
// a temporary directory (logs there too), starts kestrovaws on a free
// loopback port against a test database and stops it at the end.
#pragma once

#include "support/json.hpp"
#include "testutil/pg.hpp"
#include "testutil/temp_dir.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::testutil {

struct ServerOptions {
  // Keys merged into "node" (ssl, sslcert, allowBatchHost, portRange, ...).
  support::json::object node;
  // The "external" block, when wanted.
  std::optional<support::json::object> external;
  // The "server" block in place of the default {"url": "http://127.0.0.1/"}.
  std::optional<support::json::object> server;
  // The "ChatGPT" block, when wanted.
  std::optional<support::json::object> chatGPT;
  // Flags after "-c path" (e.g. "-use-dev-apis", "debug").
  std::vector<std::string> args;
  // Leave "node.port" to the caller (node["port"] or a range).
  bool choosePort = true;
  // Wait until the port accepts connections.
  bool waitReady = true;
  // The process's limit on open files, when a test needs to reach it.
  std::optional<int> maxOpenFiles;
};

// A free TCP port on 127.0.0.1 at the time of the call, below the range of
// ports the kernel gives outgoing connections; never the same one twice in
// a process.
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool PortAccepts(int port);

class TestServer {
 public:
  TestServer(const PgParams& db, ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Whether the server accepted connections before the deadline.
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  const std::string& ConfigPath() const { return configPath_; }
  const TempDir& Dir() const { return dir_; }

  std::string Log(const std::string& category) const;  // "info", "error", "debug"
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls a log until it holds text or the deadline passes.
  bool WaitForLog(const std::string& category, const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  // Waits for the process to end by itself; its exit status (-1 on deadline).
  int WaitExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Terminates it (SIGKILL: stopping does not drain anyway) and reaps it.
  void Stop();
  // Sends sig to the process (SIGTERM for a graceful stop); WaitExit reaps it.
  void Signal(int sig);
  // Suspends it: it keeps its port, so no other process can take it, and
  // answers nothing, as a hung peer would. Stop still ends it.
  void Freeze();

 private:
  TempDir dir_;
  std::string configPath_;
  int port_ = 0;
  int pid_ = -1;
  bool ready_ = false;
};

// A plain HTTP/1.1 exchange on loopback, for tests that need full control
// of the request (headers, methods, odd bodies).
struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
  bool ok = false;  // a response was read
};

HttpReply HttpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& contentType = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

// The same from a source address of this machine, such as 127.0.0.2 (all
// of 127/8 is loopback): a client the server does not take for itself.
HttpReply HttpRequestFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& contentType = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

// Writes raw bytes (a request as typed) and reads one response.
HttpReply RawHttpRequest(int port, const std::string& bytes);

}  // namespace kestrova::testutil
