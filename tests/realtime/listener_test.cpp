// Choosing the listening port and writing it back into the configuration.
#include "realtime/listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "config/args.hpp"
#include "config/config.hpp"
#include "realtime/tls_config.hpp"
#include "testutil/server.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::realtime {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ListenerTest : public ::testing::Test {
 protected:
  // The configuration set by setNode is global state, so it is reset after each test, also after
  // one that stopped at a failed ASSERT.
  void TearDown() override { config::ResetForTest(); }

  // GetValidListener and GetPortRange take no settings as arguments, so this must run before them.
  // The node section is replaced as a whole and the other sections keep their defaults.
  void setNode(config::ConfigNode node) {
    config::ConfigJSON root = config::Defaults();
    root.Node = std::move(node);
    config::SetForTest(root);
  }

  // A port that is certainly taken for the test's duration.
  tcp::acceptor occupy(int port) {
    // The caller must keep the returned acceptor in a variable: its destructor closes the socket
    // and gives the port up again.
    tcp::acceptor a(ioc_);
    a.open(tcp::v4());
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    a.listen();
    return a;
  }

  // Three free ports in a row. Taken from below the kernel's ephemeral
  // range: there an outgoing connection of another process can take a port
  // at any moment, which made the port after a free one taken now and then.
  int freeRunOfThree() {
    // The value that stands when the proc file cannot be opened, since the read then leaves low
    // untouched.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::mt19937 pick(std::random_device{}());
    // With low at 32768 the highest base is 32765, so base + 2 is 32767, still below the range.
    // The max keeps the bounds in order when low is very small.
    std::uniform_int_distribution<int> base(10000, std::max(10001, low - 3));
    for (int attempt = 0; attempt < 100; ++attempt) {
      int b = base(pick);
      if (bindable(b) && bindable(b + 1) && bindable(b + 2)) return b;
    }
    // Only this one port was found free. Its two neighbours are unchecked here, so a caller must
    // cope with finding them taken.
    return testutil::FreePort();
  }

  // Answers for this moment only, since the probe closes on return. Each call overwrites ec, but
  // after a failed open the bind fails too, so the last result is enough.
  bool bindable(int port) {
    tcp::acceptor a(ioc_);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    // Lets a port count as free while old connections on it linger in TIME_WAIT. On Linux a port
    // with a listening socket still refuses the bind.
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
           ec);
    return !ec;
  }

  // Declared in the fixture so that it outlives the acceptors which the tests create on it.
  asio::io_context ioc_;
};

TEST_F(ListenerTest, FixedPortIsBound) {
  int port = testutil::FreePort();
  config::ConfigNode node;
  node.IPAddr = "127.0.0.1";
  node.Port = port;
  setNode(node);
  auto r = GetValidListener(ioc_);
  // An ASSERT, because the acceptor is dereferenced below.
  ASSERT_FALSE(r.err) << r.err.Error();
  EXPECT_EQ(r.port, port);
  EXPECT_EQ(FormatEndpoint(r.acceptor->local_endpoint()), "127.0.0.1:" + std::to_string(port));
}

TEST_F(ListenerTest, TakenFixedPortFallsBackToTheRangeInOrder) {
  int base = freeRunOfThree();
  auto taken = occupy(base);
  config::ConfigNode node;
  node.IPAddr = "127.0.0.1";
  node.Port = base;
  // Given high to low: tried from low upwards.
  node.PortRange = std::vector<support::JsonNumber>{base + 2, base};
  setNode(node);
  EXPECT_EQ(GetPortRange(), std::make_pair(base, base + 2));
  auto r = GetValidListener(ioc_);
  // An error means that no port of the range could be bound. The test holds only base, so other
  // processes must have the rest.
  if (r.err) GTEST_SKIP() << "neighbouring port in use: " << r.err.Error();
  EXPECT_EQ(r.port, base + 1);
}

TEST_F(ListenerTest, AllTakenListsEveryAttempt) {
  int base = testutil::FreePort();
  auto taken = occupy(base);
  config::ConfigNode node;
  node.IPAddr = "127.0.0.1";
  node.Port = base;
  // The same port as fixed port and as a range of one: it is tried once for each, and the
  // duplicate shows up as two lines in the error.
  node.PortRange = std::vector<support::JsonNumber>{base, base};
  setNode(node);
  auto r = GetValidListener(ioc_);
  ASSERT_TRUE(r.err);
  std::string addr = "127.0.0.1:" + std::to_string(base);
  EXPECT_EQ(r.err.Error(), "no valid addresses found\naddress \"" + addr +
                               "\" is either used or invalid.\naddress \"" + addr +
                               "\" is either used or invalid.");
}

TEST_F(ListenerTest, NoPortAndNoRangeFails) {
  setNode(config::ConfigNode{});
  auto r = GetValidListener(ioc_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Error(), "no valid addresses found\n");
  // Without a range GetPortRange still answers 3000 to 3000, yet the error above lists no attempt
  // on that port.
  EXPECT_EQ(GetPortRange(), std::make_pair(3000, 3000));
}

TEST_F(ListenerTest, PortIsWrittenBackIntoTheFile) {
  testutil::TempDir dir;
  dir.Write("default.json",
            R"({"DB":{"dbs":"h","dbport":5432,"dbname":"d","dbuser":"u","dbpwd":"p"},
    "node":{"port":0,"portRange":[3000,3002],"unknownKey":1}})");
  config::args::Args a;
  a.ConfigPath = dir.File("default.json");
  config::args::SetForTest(a);
  ASSERT_FALSE(OverWritePortConfig(3001));
  std::string text = dir.Read("default.json");
  EXPECT_NE(text.find("\"port\": 3001"), std::string::npos) << text;
  // The key vanishes because the file is written anew from the parsed configuration, not patched
  // in place.
  EXPECT_EQ(text.find("unknownKey"), std::string::npos);

  dir.Write("broken.json", "{not json");
  a.ConfigPath = dir.File("broken.json");
  config::args::SetForTest(a);
  auto err = OverWritePortConfig(3001);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Error().starts_with("invalid JSON file: content:[{not json] filePath:["))
      << err.Error();
  // A file that cannot be parsed must keep its content.
  EXPECT_EQ(dir.Read("broken.json"), "{not json");

  a.ConfigPath = dir.File("absent.json");
  config::args::SetForTest(a);
  err = OverWritePortConfig(3001);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Error().starts_with("failed load the config file: filePath:[")) << err.Error();
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only characters that gtest allows there.
struct TLSModeCase {
  std::string name;
  std::string ssl;
  bool withCA;
  std::string mode;
  bool fails;
};

class TLSModeTest : public ::testing::TestWithParam<TLSModeCase> {
 protected:
  void TearDown() override { config::ResetForTest(); }
};

TEST_P(TLSModeTest, ChoosesTheMode) {
  const auto& tc = GetParam();
  testutil::TempDir dir;
  config::ConfigNode node;
  node.SSL = tc.ssl;
  // None of these files is ever created, so loading them fails the same way each time, and the
  // mode can be checked without real certificates.
  node.SSLCert = dir.File("missing-cert.pem");
  node.SSLKey = dir.File("missing-key.pem");
  if (tc.withCA) node.SSLCa = dir.File("missing-ca.pem");
  config::ConfigJSON root = config::Defaults();
  root.Node = node;
  config::SetForTest(root);
  auto r = GetTLSConfig();
  // The mode is filled in even when loading fails, so it is compared in the failing cases too.
  EXPECT_EQ(r.mode, tc.mode);
  EXPECT_EQ(static_cast<bool>(r.err), tc.fails);
  if (tc.withCA && tc.fails) {
    // One trace for the failed load and one for the combining step around it; the checks below
    // find both messages in the one error text.
    EXPECT_EQ(r.err.ErrorTraces().size(), 2u);
    EXPECT_TRUE(r.err.Error().starts_with(
        "failed to combine intermediate certificate and root certificate"));
    EXPECT_NE(r.err.Error().find("failed to load intermediate certificate: caPath:["),
              std::string::npos);
  } else if (tc.fails) {
    EXPECT_TRUE(r.err.Error().starts_with("certificate and key analysis failed: certPath:["))
        << r.err.Error();
  }
}

// "Off" has a CA path to show that the switch wins over it, and "ON" shows that only the
// lower-case spelling turns TLS on.
INSTANTIATE_TEST_SUITE_P(
    Modes, TLSModeTest,
    ::testing::Values(TLSModeCase{"Off", "off", true, "Non-SSL", false},
                      TLSModeCase{"Empty", "", false, "Non-SSL", false},
                      TLSModeCase{"OnUpperCase", "ON", false, "Non-SSL", false},
                      TLSModeCase{"OnWithoutCA", "on", false, "SSL", true},
                      TLSModeCase{"OnWithCA", "on", true, "SSL_with_CA", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova::realtime
