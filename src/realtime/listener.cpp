/*
 * Opens the server's listening sockets and formats their addresses. GetValidListener passes the
 * fixed port, then those of the range, to ListenOn, which returns null for a port it cannot take;
 * the first acceptor ends the search. Server::Run then has OverWritePortConfig store the port
 * found, if a range is set. The caller owns the acceptor.
 */
#include "realtime/listener.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <vector>

#include "config/args.hpp"
#include "config/config.hpp"

namespace kestrova::realtime {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::unique_ptr<tcp::acceptor> ListenOn(asio::io_context& ioc, const std::string& host, int port) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // IPv6 goes first because its socket, with v6_only off, takes IPv4 connections as well; the
    // IPv4 endpoint is the fallback for a host without IPv6.
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec) return nullptr;
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  // The casts above wrap a port out of range: 65536 becomes 0, which would bind any free port. So
  // no candidate may be used before this check.
  if (port < 0 || port > 65535) return nullptr;
  for (const auto& ep : candidates) {
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    acceptor->open(ep.protocol(), ec);
    if (ec) continue;
    if (host.empty() && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    // Set before bind, so that on Linux a restart can bind while old connections on the port are
    // still in TIME_WAIT.
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) {
      // Another family may still work when the first is unsupported; a
      // taken port is taken in both.
      if (ec == asio::error::address_in_use) return nullptr;
      continue;
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return acceptor;
  }
  return nullptr;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    std::string text = v6.is_unspecified() ? std::string("::") : v6.to_string();
    return fmt::format("[{}]:{}", text, ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::pair<int, int> GetPortRange() {
  auto node = config::GetNode();
  if (!node.PortRange || node.PortRange->empty()) return {3000, 3000};
  const auto& r = *node.PortRange;
  // One value stands for a single port and values past the second are ignored; 3010 and 3000 give
  // {3000, 3010}.
  int low = static_cast<int>(r[0].Value);
  int high = r.size() > 1 ? static_cast<int>(r[1].Value) : low;
  if (low > high) std::swap(low, high);
  return {low, high};
}

ListenResult GetValidListener(asio::io_context& ioc) {
  auto node = config::GetNode();
  std::vector<std::string> messages;
  auto attempt = [&](int port) -> std::unique_ptr<tcp::acceptor> {
    std::string address = fmt::format("{}:{}", node.IPAddr, port);
    auto acceptor = ListenOn(ioc, node.IPAddr, port);
    if (!acceptor)
      messages.push_back(fmt::format("address \"{}\" is either used or invalid.", address));
    return acceptor;
  };
  if (node.Port.Value != 0) {
    int port = static_cast<int>(node.Port.Value);
    if (auto a = attempt(port)) return {std::move(a), port, {}};
  }
  // A range that is set but empty still tries 3000, GetPortRange's default. With neither range nor
  // fixed port nothing is tried, and the error lists no address.
  if (node.PortRange) {
    auto [low, high] = GetPortRange();
    for (int port = low; port <= high; ++port) {
      if (auto a = attempt(port)) return {std::move(a), port, {}};
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += messages[i];
  }
  return {nullptr, 0, KTError::Newf("no valid addresses found\n{}", joined)};
}

KTError OverWritePortConfig(int port) {
  if (auto err = config::args::Read())
    return err.AddErrorTrace("failed to get arguments at startup");
  const std::string configPath = config::args::Get().ConfigPath;
  if (configPath.empty()) return KTError::New("the config path is unspecified");
  auto [root, err] = config::ReadFile(configPath);
  if (err) return err;
  if (!root.Node) root.Node.emplace();
  // Only the port changes in what was read from the file. As a nonzero port is tried before the
  // range, a start from this file tries this one first.
  root.Node->Port = port;
  if (auto writeErr = config::Write(configPath, root))
    return writeErr.AddErrorTrace("failed to overwrite port settings");
  return {};
}

}  // namespace kestrova::realtime
