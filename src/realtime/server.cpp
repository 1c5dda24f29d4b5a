#include "realtime/server.hpp"

#include "config/config.hpp"
#include "logging/log.hpp"
#include "realtime/http_session.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/listener.hpp"
#include "realtime/net.hpp"
#include "realtime/tls_config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova::realtime {

struct Server::Impl {
  Loops loops;
  asio::io_context& ioc;  // the listener's: the first loop's
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::vector<std::string> allowHttpIps;  // node.allowBatchHost at assembly
  config::Limits limits = config::GetLimits();
  std::unique_ptr<tcp::acceptor> acceptor;
  TLSContext tls;
  asio::steady_timer retry{ioc};
  std::atomic<int> port{0};
  std::mutex causeMutex;  // guards cause
  std::string cause;

  Impl(int threads, WritePath path) : loops(threads, path), ioc(loops[0].Context()) {}

  void doAccept();
  void onAccept(error_code ec, tcp::socket socket, Loop& loop);
  void end(const std::string& why);
};

namespace {

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::try_again;
}

}  // namespace

void Server::Impl::doAccept() {
  // Each connection lives on one loop, taken in turn.
  Loop& loop = loops.Next();
  acceptor->async_accept(loop.Context(), [this, &loop](error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), loop);
  });
}

void Server::Impl::onAccept(error_code ec, tcp::socket socket, Loop& loop) {
  if (ec) {
    if (transientAcceptError(ec) && acceptor->is_open()) {
      // Out of descriptors or similar: wait a little instead of failing
      // the whole server, as established connections may free some.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code) { doAccept(); });
      return;
    }
    end(ec.message());
    return;
  }
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto remote = socket.remote_endpoint(ignored);
  // The dual-stack listener reports IPv4 peers as mapped IPv6 addresses;
  // logs and the batch-host list use the plain IPv4 form.
  if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()) {
    remote = tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()),
                           remote.port());
  }
  // The session starts on its own loop's thread.
  if (tls) {
    auto session = std::make_shared<HttpSession<TLSStream>>(TLSStream(std::move(socket), *tls), remote, handlers,
                                                            loop, limits);
    asio::post(loop.Context(), [session] { session->Run(); });
  } else {
    auto session = std::make_shared<HttpSession<PlainStream>>(std::move(socket), remote, handlers, loop, limits);
    asio::post(loop.Context(), [session] { session->Run(); });
  }
  doAccept();
}

void Server::Impl::end(const std::string& why) {
  {
    std::lock_guard lock(causeMutex);
    if (cause.empty()) cause = why;
  }
  loops.StopAll();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New(int ioThreads) {
  auto impl = std::make_unique<Impl>(
      ioThreads, config::GetLimits().IOUring ? WritePath::Batched : WritePath::Direct);
  impl->allowHttpIps = config::GetNode().AllowBatchHost;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Router& Server::GetRouter() { return impl_->handlers->http; }

void Server::SetWsHandlers(WsHandlers handlers) { impl_->handlers->ws = std::move(handlers); }

int Server::Port() const { return impl_->port.load(); }

WritePath Server::Writes() const { return impl_->loops[0].Path(); }

void Server::Stop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    impl->end("use of closed network connection");
  });
}

KTError Server::Run() {
  auto& impl = *impl_;
  auto tlsConfig = GetTLSConfig();
  if (tlsConfig.err) {
    return tlsConfig.err.AddErrorTrace(
        "failed to bind certificate information. the certificate information may not be valid");
  }
  impl.tls = tlsConfig.context;

  auto listened = getValidListener(impl.ioc);
  if (listened.err) return listened.err.AddErrorTrace("server failed to start");
  impl.acceptor = std::move(listened.acceptor);
  impl.port = listened.port;

  if (config::GetNode().PortRange) {
    if (auto err = overWritePortConfig(listened.port)) {
      error_code ignored;
      impl.acceptor->close(ignored);
      return err.AddErrorTrace("failed to overwrite the port settings");
    }
  }
  error_code ignored;
  logging::Infof("", "Start the server with the address \"{}\"",
                 FormatEndpoint(impl.acceptor->local_endpoint(ignored)));
  if (impl.loops[0].Path() == WritePath::Batched) {
    logging::Infof("", "Socket writes go through io_uring, gathered per loop turn");
  } else if (!config::GetLimits().IOUring) {
    logging::Infof("", "Socket writes use one system call each: io_uring is off in node.limits");
  } else {
    logging::Infof("", "Socket writes use one system call each: io_uring is unavailable: {}",
                   Loops::RingUnavailable());
  }

  impl.doAccept();
  impl.loops.RunAll();
  std::string why;
  {
    std::lock_guard lock(impl.causeMutex);
    why = impl.cause;
  }
  return KTError::Newf("server is down with error: error:[{}]", why);
}

}  // namespace kestrova::realtime
