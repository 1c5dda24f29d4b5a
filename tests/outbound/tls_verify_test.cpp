// https targets are verified: a server whose certificate no trusted CA
// signed is refused before any request is sent.
#include "outbound/client.hpp"

#include "testutil/run_process.hpp"
#include "testutil/temp_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrova::outbound {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(TlsVerifyTest, SelfSignedPeerIsRefused) {
  testutil::TempDir dir;
  auto made = testutil::RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    dir.File("key.pem"), "-out", dir.File("cert.pem"), "-days", "1", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exitStatus, 0) << made.err;

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(dir.File("cert.pem"));
  tls.use_private_key_file(dir.File("key.pem"), asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  std::atomic<bool> handshakeFailed{false};
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> stream(io, tls);
    boost::system::error_code ec;
    acceptor.accept(stream.next_layer(), ec);
    if (ec) return;
    stream.handshake(asio::ssl::stream_base::server, ec);
    handshakeFailed = static_cast<bool>(ec);
  });

  auto [result, err] = Post(json::object{}, Setting{"127.0.0.1", port, "/x", true});
  server.join();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Error(), ::testing::HasSubstr("HTTP request failed: error:["));
  EXPECT_THAT(err.Error(), ::testing::HasSubstr("certificate"));
  EXPECT_TRUE(handshakeFailed);
}

}  // namespace
}  // namespace kestrova::outbound
