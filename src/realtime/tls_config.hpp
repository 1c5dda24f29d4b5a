// TLS settings of the listener from the node configuration. Private to the
// realtime folder (it names Asio's TLS context).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "support/kt_error.hpp"

namespace kestrova::realtime {

inline constexpr const char* ModeSSL = "SSL";
inline constexpr const char* ModeSSLWithCA = "SSL_with_CA";
inline constexpr const char* ModeNonSSL = "Non-SSL";

using TLSContext = std::shared_ptr<boost::asio::ssl::context>;

struct TLSConfig {
  TLSContext context;  // null in "Non-SSL" mode and on failure
  std::string mode;
  KTError err;
};

TLSConfig GetTLSConfig();

// The server certificate followed by the intermediate certificate(s) of
// caPath, with the private key of keyPath.
Result<TLSContext> CombineCertificates(const std::string& certPath, const std::string& keyPath,
                                       const std::string& caPath);

}  // namespace kestrova::realtime
