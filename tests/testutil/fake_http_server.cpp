/*
 * Serves HTTP to tests with blocking calls: one thread accepts connections and starts a thread for
 * each, which loops over reading a request, recording it, asking the handler and writing the
 * answer. A single condition variable wakes both callers waiting for requests and connections
 * whose answer hangs. Shutdown depends on its order: set the flag, end the accept thread, then
 * join the connection threads.
 */
#include "testutil/fake_http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace kestrova::testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<FakeRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> connectionThreads;
  bool stopping = false;

  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lock(mutex);
      // Stop sets the flag under this same mutex, so a connection is either listed before Stop
      // shuts the sockets down, or dropped here without a thread.
      if (ec || stopping) return;
      sockets.push_back(socket);
      connectionThreads.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(const std::shared_ptr<tcp::socket>& socket) {
    // Outlives the single request: a read may take in bytes of the next one, which the following
    // round must find here.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(*socket, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      FakeRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A header sent twice keeps only the value met last.
        recorded.headers[name] = std::string(field.value());
      }
      recorded.body = req.body();
      Handler h;
      {
        std::lock_guard lock(mutex);
        requests.push_back(recorded);
        // Copied so that the handler runs without the lock: a slow one holds up no other
        // connection, and it may itself call Requests or SetHandler.
        h = handler;
      }
      changed.notify_all();
      FakeResponse answer = h ? h(recorded) : FakeResponse{};
      if (answer.hang) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, answer.contentType);
      res.body() = answer.body;
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, which tells a keep-alive client where the answer ends.
      res.prepare_payload();
      http::write(*socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the kernel choose; the real number can be read only after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

std::string FakeHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t FakeHttpServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  // Sockets stay listed after their connection ends, so the size counts past connections too.
  return impl_->sockets.size();
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool FakeHttpServer::WaitForRequests(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, deadline, [&] { return impl_->requests.size() >= n; });
}

void FakeHttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Lets the destructor follow an explicit Stop without joining twice.
    if (impl_->stopping) return;
    impl_->stopping = true;
    boost::system::error_code ec;
    // Shutting down unblocks the connection threads' reads; each thread
    // closes its own socket when it leaves.
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  impl_->changed.notify_all();
  if (impl_->acceptThread.joinable()) {
    // A blocked accept() returns only for a connection: make one.
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    impl_->acceptThread.join();
    impl_->acceptor.close(ec);
  }
  {
    std::lock_guard lock(impl_->mutex);
    // With the accept thread joined, no further thread can be added. The joins happen outside the
    // lock because a connection thread may still need it to record a request or to wake from a
    // hanging answer.
    threads.swap(impl_->connectionThreads);
  }
  for (auto& t : threads) t.join();
}

}  // namespace kestrova::testutil
