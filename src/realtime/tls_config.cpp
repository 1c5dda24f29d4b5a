/*
 * Turns the node's certificate settings into an OpenSSL server context, or into the reason there
 * is none. GetTLSConfig chooses between plain, certificate-only and
 * certificate-with-intermediates; the last goes through CombineCertificates. Both TLS paths read
 * the PEM files whole, make a fresh context and let loadKeyPair fill it, so a context is handed
 * out only once certificate and key have been found to match. On failure the context is null and
 * err is set, while the mode still names the TLS variant that was tried.
 */
#include "realtime/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/config.hpp"

namespace kestrova::realtime {

namespace ssl = boost::asio::ssl;

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    // Lower-cased to read on after the path, as in "open a.pem: no such file or directory".
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return {{}, KTError::Newf("open {}: {}", path, reason)};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return {text.str(), {}};
}

TLSContext newContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3);
  // Idle connections then hold no read or write buffers, which keeps an
  // idle TLS socket small.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // A renegotiation would make a write wait for a read; TLS 1.3 has none,
  // and a TLS 1.2 client that asks is refused.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

// Loads a PEM chain and its key; the text of the first failure.
std::string loadKeyPair(ssl::context& ctx, const std::string& chain, const std::string& key) {
  boost::system::error_code ec;
  // The first certificate in the text becomes the server's own and the rest its chain, so the
  // order in chain matters.
  ctx.use_certificate_chain(boost::asio::buffer(chain), ec);
  if (ec) return "certificate: " + ec.message();
  ctx.use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
  if (ec) return "private key: " + ec.message();
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
    // failure of a later TLS call.
    ERR_clear_error();
    return "private key does not match public key";
  }
  return {};
}

}  // namespace

Result<TLSContext> CombineCertificates(const std::string& certPath, const std::string& keyPath,
                                       const std::string& caPath) {
  // The intermediates are read first, so when several files are unreadable the error names caPath.
  auto ca = readFile(caPath);
  if (ca.err) {
    return {nullptr,
            KTError::Newf("failed to load intermediate certificate: caPath:[{}] error:[{}]", caPath,
                          ca.err.Error())};
  }
  auto cert = readFile(certPath);
  if (cert.err) {
    return {nullptr, KTError::Newf("failed to load server certificate: certPath:[{}] error:[{}]",
                                   certPath, cert.err.Error())};
  }
  auto key = readFile(keyPath);
  if (key.err) {
    return {nullptr, KTError::Newf("failed to load private key: keyPath:[{}] error:[{}]", keyPath,
                                   key.err.Error())};
  }
  // The newline keeps the END line of a certificate file without a final line break apart from the
  // next BEGIN line; a blank line between PEM blocks does no harm.
  std::string chain = cert.value + "\n" + ca.value;
  auto ctx = newContext();
  if (auto why = loadKeyPair(*ctx, chain, key.value); !why.empty()) {
    return {
        nullptr,
        KTError::Newf("certificate and key analysis failed: certPath:[{}] keyPath:[{}] error:[{}]",
                      certPath, keyPath, why)};
  }
  return {ctx, {}};
}

TLSConfig GetTLSConfig() {
  auto node = config::GetNode();
  // The match is exact, and both paths are needed: "on" with an empty SSLKey gives Non-SSL and no
  // error.
  if (node.SSL != "on" || node.SSLCert.empty() || node.SSLKey.empty()) {
    return {nullptr, ModeNonSSL, {}};
  }
  if (!node.SSLCa.empty()) {
    auto combined = CombineCertificates(node.SSLCert, node.SSLKey, node.SSLCa);
    if (combined.err) {
      return {nullptr, ModeSSLWithCA,
              combined.err.AddErrorTrace("failed to combine intermediate certificate and root "
                                         "certificate: certPath:[{}] keyPath:[{}] caPath:[{}]",
                                         node.SSLCert, node.SSLKey, node.SSLCa)};
    }
    return {combined.value, ModeSSLWithCA, {}};
  }
  // Read and load failures share this wording; only the reason in the last brackets differs.
  auto fail = [&](const std::string& why) {
    return TLSConfig{nullptr, ModeSSL,
                     KTError::Newf("certificate and key analysis failed: certPath:[{}] "
                                   "keyPath:[{}] error:[{}]",
                                   node.SSLCert, node.SSLKey, why)};
  };
  auto cert = readFile(node.SSLCert);
  if (cert.err) return fail(cert.err.Error());
  auto key = readFile(node.SSLKey);
  if (key.err) return fail(key.err.Error());
  auto ctx = newContext();
  if (auto why = loadKeyPair(*ctx, cert.value, key.value); !why.empty()) return fail(why);
  return {ctx, ModeSSL, {}};
}

}  // namespace kestrova::realtime
