// TLS on the real server: a certificate signed by an intermediate CA is
// served with its chain, so a client that trusts only the root connects.
#include "integration/frontend_fixture.hpp"
#include "testutil/run_process.hpp"
#include "testutil/temp_dir.hpp"

namespace kestrova::testutil {
namespace {

// The options hold only paths into certs, so that directory has to outlive the server started with
// them. ca is a file name inside it, and an empty one leaves sslca unset.
ServerOptions tlsOptions(const TempDir& certs, const std::string& ca, bool waitReady = true) {
  ServerOptions o;
  o.node = {{"ssl", "on"}, {"sslcert", certs.File("leaf.pem")}, {"sslkey", certs.File("leaf.key")}};
  if (!ca.empty()) o.node["sslca"] = certs.File(ca);
  o.waitReady = waitReady;
  return o;
}

// Root CA -> intermediate CA -> server certificate for localhost.
bool makeChain(const TempDir& dir) {
  const std::string script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key root.key; key inter.key; key leaf.key
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' > leaf.ext
openssl req -x509 -new -key root.key -subj /CN=KestrovaTestRoot -days 2 -out root.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -new -key inter.key -subj /CN=KestrovaTestIntermediate -out inter.csr
openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile ca.ext -out inter.pem 2>/dev/null
openssl req -new -key leaf.key -subj /CN=localhost -out leaf.csr
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem 2>/dev/null
)";
  // With bash -c the word after the script becomes $0, so "chain" only fills that place and the
  // directory arrives as $1.
  auto r = RunProcess({"/bin/bash", "-c", script, "chain", dir.Path()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.exitStatus == 0;
}

TEST(TlsTest, ServesTheChainWithTheIntermediateCA) {
  KT_REQUIRE_TEST_PG();
  // Declared before the server, so destroyed after it: the certificate files last as long as the
  // server does.
  TempDir certs;
  ASSERT_TRUE(makeChain(certs));
  // Dereferencing is fine here only because the macro above has already skipped the test when no
  // cluster is configured.
  FrontendDb db(*TestPgFromEnv());
  auto user = db.AddUser();
  auto session = db.AddSession(user);
  TestServer server(db.Params(), tlsOptions(certs, "inter.pem"));
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  WsClient client;
  ASSERT_TRUE(client.Connect(server.Port(), "tls-test", certs.File("root.pem"))) << client.Error();
  auto reply = client.Call({{"action", "connect_s"}, {"session_id", session}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "ok");
}

TEST(TlsTest, WithoutTheIntermediateTheRootAloneCannotVerify) {
  KT_REQUIRE_TEST_PG();
  TempDir certs;
  ASSERT_TRUE(makeChain(certs));
  FrontendDb db(*TestPgFromEnv());
  TestServer server(db.Params(), tlsOptions(certs, ""));
  // A server that is up shows that the refused connection below comes from the chain and not from
  // a failed start.
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  WsClient client;
  // The leaf's issuer is the intermediate, which neither side supplies here, so no path leads from
  // the leaf to root.pem.
  EXPECT_FALSE(client.Connect(server.Port(), "tls-test", certs.File("root.pem")));
}

TEST(TlsTest, TheInternalListenerStaysPlainHTTP) {
  KT_REQUIRE_TEST_PG();
  TempDir certs;
  ASSERT_TRUE(makeChain(certs));
  FrontendDb db(*TestPgFromEnv());
  auto options = tlsOptions(certs, "inter.pem");
  int internal = FreePort();
  options.node["internal_listen"] = "127.0.0.1:" + std::to_string(internal);
  TestServer server(db.Params(), options);
  ASSERT_TRUE(server.Ready()) << server.Stderr() << server.Log("error");
  auto health = HttpRequest(internal, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"database":"ok","status":"ok"})");
  // The public port still speaks only TLS.
  EXPECT_FALSE(HttpRequest(server.Port(), "GET", "/health").ok);
}

TEST(TlsTest, AMissingCAFileStopsTheStart) {
  KT_REQUIRE_TEST_PG();
  TempDir certs;
  ASSERT_TRUE(makeChain(certs));
  FrontendDb db(*TestPgFromEnv());
  // waitReady is false because this server is expected to exit rather than become ready.
  TestServer server(db.Params(), tlsOptions(certs, "missing.pem", false));
  // The exit status is 0 even for this failed start, so the error log has to show the cause.
  EXPECT_EQ(server.WaitExit(), 0);
  auto errors = server.Log("error");
  EXPECT_NE(errors.find("server is down with error"), std::string::npos) << errors << server.Stderr();
  EXPECT_NE(errors.find("failed to bind certificate information. the certificate information may not be valid"),
            std::string::npos);
  EXPECT_NE(errors.find("failed to load intermediate certificate: caPath:[" + certs.File("missing.pem") + "]"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrova::testutil
