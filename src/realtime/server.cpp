#include "realtime/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "logging/log.hpp"
#include "realtime/http_session.hpp"
#include "realtime/io_loop.hpp"
#include "realtime/listener.hpp"
#include "realtime/net.hpp"
#include "realtime/tls_config.hpp"

namespace kestrova::realtime {

// One listening socket and what its connections are served with.
struct Listening {
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<Handlers> handlers;
  TLSContext tls;  // null: plain HTTP
  std::unique_ptr<asio::steady_timer> retry;
};

struct Server::Impl {
  // The stop's phase and the answers under way; before the loops, so that
  // it outlives every session they hold.
  services::DrainGate drain;
  Loops loops;
  asio::io_context& ioc;  // the listeners': the first loop's
  // The public listener's; the route tables fill it before Run.
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::vector<std::string> allowHttpIps;  // node.allowBatchHost at assembly
  config::Limits limits = config::GetLimits();
  // Both touched on the listeners' loop only, once Run has bound them.
  Listening front;
  Listening internal;  // no acceptor without node.internal_listen
  std::atomic<int> port{0};
  std::mutex causeMutex;  // guards cause
  std::string cause;
  std::function<void()> onListening;  // set before Run

  Impl(int threads, WritePath path) : loops(threads, path), ioc(loops[0].Context()) {}

  KTError openInternal();
  void doAccept(Listening& on);
  void onAccept(error_code ec, tcp::socket socket, Loop& loop, Listening& on);
  void closeListeners();
  void end(const std::string& why);
};

namespace {

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::try_again;
}

}  // namespace

KTError Server::Impl::openInternal() {
  auto wanted = config::GetInternalListener();
  if (!wanted) return {};
  auto acceptor = ListenOn(ioc, wanted->Host, wanted->Port);
  if (!acceptor) {
    return KTError::Newf("address \"{}\" is either used or invalid.",
                         config::GetNode().InternalListen)
        .AddErrorTrace("the internal listener failed to start");
  }
  // Every route, for the main application, the peers and monitoring; no
  // WebSocket: browsers and apps have no business on this address, and the
  // stop's count of open sockets stays the public listener's.
  internal.handlers = std::make_shared<Handlers>(
      Handlers{handlers->http, {}, false, handlers->tasks, handlers->drain});
  internal.acceptor = std::move(acceptor);
  internal.retry = std::make_unique<asio::steady_timer>(ioc);
  if (wanted->Only) handlers->http = handlers->http.PublicOnly();
  return {};
}

void Server::Impl::doAccept(Listening& on) {
  // Each connection lives on one loop, taken in turn.
  Loop& loop = loops.Next();
  on.acceptor->async_accept(loop.Context(), [this, &loop, &on](error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), loop, on);
  });
}

void Server::Impl::onAccept(error_code ec, tcp::socket socket, Loop& loop, Listening& on) {
  // A drain closed the listener: the server goes on serving what it has.
  if (drain.Draining()) return;
  if (ec) {
    if (transientAcceptError(ec) && on.acceptor->is_open()) {
      // Out of descriptors or similar: wait a little instead of failing
      // the whole server, as established connections may free some.
      on.retry->expires_after(std::chrono::milliseconds(50));
      on.retry->async_wait([this, &on](error_code) { doAccept(on); });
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
  if (on.tls) {
    auto session = std::make_shared<HttpSession<TLSStream>>(TLSStream(std::move(socket), *on.tls),
                                                            remote, on.handlers, loop, limits);
    asio::post(loop.Context(), [session] { session->Run(); });
  } else {
    auto session = std::make_shared<HttpSession<PlainStream>>(std::move(socket), remote,
                                                              on.handlers, loop, limits);
    asio::post(loop.Context(), [session] { session->Run(); });
  }
  doAccept(on);
}

void Server::Impl::closeListeners() {
  error_code ignored;
  for (Listening* l : {&front, &internal}) {
    if (l->retry) l->retry->cancel();
    if (l->acceptor) l->acceptor->close(ignored);
  }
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

std::unique_ptr<Server> Server::New(int ioThreads, tasks::Pools& tasks) {
  auto impl = std::make_unique<Impl>(
      ioThreads, config::GetLimits().IOUring ? WritePath::Batched : WritePath::Direct);
  impl->allowHttpIps = config::GetNode().AllowBatchHost;
  impl->handlers->tasks = &tasks;
  impl->handlers->drain = &impl->drain;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Router& Server::GetRouter() { return impl_->handlers->http; }

tasks::Pools& Server::Tasks() const { return *impl_->handlers->tasks; }

services::DrainGate& Server::Drain() const { return impl_->drain; }

void Server::SetWsHandlers(WsHandlers handlers) { impl_->handlers->ws = std::move(handlers); }

int Server::Port() const { return impl_->port.load(); }

void Server::SetOnListening(std::function<void()> fn) { impl_->onListening = std::move(fn); }

void Server::BeginDrain() {
  impl_->drain.BeginDrain();
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->closeListeners(); });
}

void Server::CloseWebSockets() { impl_->drain.CloseWebSockets(); }

WritePath Server::Writes() const { return impl_->loops[0].Path(); }

void Server::Stop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->closeListeners();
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
  impl.front.tls = tlsConfig.context;
  impl.front.handlers = impl.handlers;

  // The internal listener first: once the public port takes connections,
  // so does the internal one, and a server that cannot open it neither
  // takes a public port nor rewrites the file.
  if (auto err = impl.openInternal()) return err.AddErrorTrace("server failed to start");
  auto listened = GetValidListener(impl.ioc);
  if (listened.err) {
    impl.closeListeners();
    return listened.err.AddErrorTrace("server failed to start");
  }
  impl.front.acceptor = std::move(listened.acceptor);
  impl.front.retry = std::make_unique<asio::steady_timer>(impl.ioc);
  impl.port = listened.port;

  if (config::GetNode().PortRange) {
    if (auto err = OverWritePortConfig(listened.port)) {
      impl.closeListeners();
      return err.AddErrorTrace("failed to overwrite the port settings");
    }
  }
  error_code ignored;
  logging::Infof("", "Start the server with the address \"{}\"",
                 FormatEndpoint(impl.front.acceptor->local_endpoint(ignored)));
  if (impl.internal.acceptor) {
    logging::Infof(
        "", "The internal listener serves the HTTP API with the address \"{}\"{}",
        FormatEndpoint(impl.internal.acceptor->local_endpoint(ignored)),
        config::GetInternalListener()->Only ? ", and the public one no longer does" : "");
  }
  if (impl.loops[0].Path() == WritePath::Batched) {
    logging::Infof("", "Socket writes go through io_uring, gathered per loop turn");
  } else if (!config::GetLimits().IOUring) {
    logging::Infof("", "Socket writes use one system call each: io_uring is off in node.limits");
  } else {
    logging::Infof("", "Socket writes use one system call each: io_uring is unavailable: {}",
                   Loops::RingUnavailable());
  }
  if (impl.onListening) impl.onListening();

  impl.doAccept(impl.front);
  if (impl.internal.acceptor) impl.doAccept(impl.internal);
  impl.loops.RunAll();
  std::string why;
  {
    std::lock_guard lock(impl.causeMutex);
    why = impl.cause;
  }
  return KTError::Newf("server is down with error: error:[{}]", why);
}

}  // namespace kestrova::realtime
