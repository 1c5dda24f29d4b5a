// Stand-ins for the services push talks to, speaking their real protocols
// on loopback: an HTTP/2 server over TLS with ALPN (APNs, FCM and Google's
// token endpoint are all one of these with a handler), a CONNECT proxy, and
// a throwaway PKI (a test CA with a server certificate, the APNs key and a
// service account's key) made with the openssl command once per process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::push::test {

// --- keys and certificates -----------------------------------------------------------

struct TestPKI {
  std::string dir;
  std::string caCert;      // the CA the clients are told to trust
  std::string serverCert;  // 127.0.0.1 and localhost, signed by the CA
  std::string serverKey;
  std::string apnsKey;       // EC P-256, PKCS#8 PEM
  std::string otherApnsKey;  // another EC P-256 key: a signature APNs must refuse
  std::string rsaKey;        // RSA 2048, PKCS#8 PEM: a service account's key
  std::string p384Key;       // EC P-384: the wrong curve for APNs
  std::string encryptedKey;  // EC P-256 under a passphrase
};

// Made on first use; lives until the process ends.
const TestPKI& Pki();

std::string ReadFile(const std::string& path);

// Verifies a JSON Web Token's signature with the public half of the PEM
// key in keyFile; returns the decoded header and claims JSON texts, or
// nothing when the token is malformed or the signature does not verify.
struct DecodedJWT {
  std::string header;
  std::string claims;
  std::size_t signatureBytes = 0;
};
std::optional<DecodedJWT> VerifyJWT(const std::string& jwt, const std::string& keyFile);

std::string Base64URLDecode(const std::string& text);

// --- the HTTP/2 server -------------------------------------------------------------

struct H2Request {
  std::string method;
  std::string path;
  std::string authority;
  std::map<std::string, std::string> headers;  // regular headers, lower case
  std::string body;
  int connection = 0;  // which accepted connection it came on, from 1
};

struct H2Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;  // never answer this stream
};

class FakeH2Server {
 public:
  using Handler = std::function<H2Response(const H2Request&)>;

  // Serves TLS with the test PKI's server certificate; only "h2" is
  // offered in ALPN. maxStreams: the SETTINGS_MAX_CONCURRENT_STREAMS sent.
  // resetFloodGuard: nghttp2's guard against floods of RST_STREAM, which
  // ends a connection with GOAWAY after about a thousand resets. libcurl
  // resets every stream it has finished with, so with the guard on, a
  // connection lasts about a thousand requests; whether Apple's and
  // Google's servers guard the same way is not known, so it is off unless
  // a test is about that.
  explicit FakeH2Server(Handler handler, std::uint32_t maxStreams = 100,
                        bool resetFloodGuard = false);
  ~FakeH2Server();
  FakeH2Server(const FakeH2Server&) = delete;
  FakeH2Server& operator=(const FakeH2Server&) = delete;

  int Port() const { return port_; }
  std::string URL() const;  // https://127.0.0.1:port

  void SetHandler(Handler handler);
  std::vector<H2Request> Requests() const;
  std::size_t RequestCount() const;
  std::size_t Connections() const;
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) const;
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

// --- other peers -----------------------------------------------------------------------

// An HTTP proxy that only tunnels (CONNECT). With credentials set, a tunnel
// request without matching Basic credentials gets 407.
class FakeConnectProxy {
 public:
  FakeConnectProxy(std::string user = {}, std::string password = {});
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  int Port() const { return port_; }
  struct Tunnel {
    std::string target;              // host:port of the CONNECT line
    std::string proxyAuthorization;  // the header's value, empty when absent
    bool opened = false;
  };
  std::vector<Tunnel> Tunnels() const;
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

// A TCP listener that accepts and then says nothing (a service that hangs
// in the handshake).
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int Port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A loopback port where nothing listens (a service that is down).
int ClosedPort();

// Polls until pred holds; false at the deadline.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(15));

}  // namespace kestrova::push::test
