// Finding the listening socket: the fixed port, else the first free port of
// the configured range, and the write-back of the chosen port. Internal to
// the network layer: only the server uses it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "support/kt_error.hpp"

namespace kestrova::realtime {

struct ListenResult {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  int port = 0;
  KTError err;
};

// Binds and listens on host:port; an empty host means every address of
// both families. Null when that fails.
std::unique_ptr<boost::asio::ip::tcp::acceptor> ListenOn(boost::asio::io_context& ioc,
                                                         const std::string& host, int port);
ListenResult GetValidListener(boost::asio::io_context& ioc);
std::pair<int, int> GetPortRange();
// Into the configuration file named on the command line.
KTError OverWritePortConfig(int port);

// host:port as the listener reports it: [::]:3000, 127.0.0.1:3000.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace kestrova::realtime
