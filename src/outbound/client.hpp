// Outbound HTTP: the three process-wide clients (federation, AI, bot CGI),
// the generic POSTs with their result conventions, and the proxy transport.
// Everything here is safe to call from any task-pool thread at once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/mask.hpp"
#include "support/record.hpp"

namespace kestrova::outbound {

namespace json = support::json;

// The target of a federation POST.
struct Setting {
  std::string Host;  // without scheme
  int Port = 0;      // 0: no port in the URL
  std::string Path;  // with or without the leading slash
  bool Ssl = false;

  KT_RECORD(Setting, KT_FIELD(Host, "Host"), KT_FIELD(Port, "Port"), KT_FIELD(Path, "Path"),
            KT_FIELD(Ssl, "Ssl"))
};

// A header set as it is sent: a name with its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// How a client reaches the network. A client that brings none of its own
// uses DefaultTransport().
struct Transport {
  std::string ProxyURL;  // "http://host:port"; empty: direct
  // Basic credentials for the proxy, sent on the tunnel (CONNECT) request
  // and on requests forwarded through the proxy. Never logged.
  std::string ProxyUser;
  std::string ProxyPassword;
  long MaxIdleConnsPerHost = 0;  // 0: the library's default
};

// The result map of both POSTs, or none.
using ResultMap = std::optional<json::object>;

struct PostResult {
  ResultMap result;
  KTError err;
};

// Builds the three clients from the configuration in force. Called once at
// start-up, before the server accepts requests.
KTError SetUp();

// The deadline of each federation POST (5 seconds). Tests shorten it.
void SetFederationDeadline(std::chrono::milliseconds deadline);

// scheme://host[:port]/path, or empty when Host is empty.
std::string CreateURL(const Setting& setting);

// JSON POST to another real-time server (absent params: the body null).
PostResult Post(const ResultMap& params, const Setting& setting);
// The same; timedOut tells whether a failure came from the deadline (the
// peer did not answer in time) rather than a quick one (refused, reset,
// an error status).
PostResult Post(const ResultMap& params, const Setting& setting, bool& timedOut);

// Form POST to the main application's CGI programs, with the configured
// Basic credentials of server.basicauth.
PostResult PostToCgi(const std::string& url, const support::FormValues& params);

// JSON POST through the AI client (proxy, time limit, idle-connection cap of
// the ChatGPT block). The AI relay shapes the request and reads the reply.
struct RawResponse {
  long Status = 0;
  std::string Body;
  KTError err;      // transport failure; Status and Body are then empty
  KTError bodyErr;  // the status arrived, the whole body did not; Body is empty
};
// An answer of the AI service beyond this is cut off as a body failure:
// chat answers are a few kilobytes, and a service (or whatever the request's
// URL names) must not make the process hold without limit.
inline constexpr std::size_t MaxAIResponseBytes = 16 * 1024 * 1024;
RawResponse PostJSONWithAIClient(const std::string& url, const Header& headers,
                                 const std::string& body);

// The reply object federation puts in place of a failed or refused post.
// Logs the failure at error level.
json::object CreateError(const ResultMap& result, std::string_view message, const Setting& setting);
// CreateError's object without its log line, for failures that are
// counted and logged elsewhere (a post refused because its peer is down).
json::object ErrorReply(const ResultMap& result, std::string_view message, const Setting& setting);

// Secret values ("chatgpt_apikey", "access_token") replaced by the mask,
// at any depth, for logs and error texts.
inline constexpr std::string_view SecretMask = support::SecretMask;
json::object MaskSecrets(const json::object& params);
json::value MaskSecrets(const json::value& params);
support::FormValues MaskSecrets(const support::FormValues& params);

// Routes every request of the transport through an HTTP proxy; with a user,
// the requests to the proxy carry Basic credentials (the header
// AddProxyAuthorizationToHeader builds).
Transport ConfigureProxyTransport(std::optional<Transport> transport, const std::string& host,
                                  int port, const std::string& user, const std::string& password);
// The same with node.proxy; unchanged when node.proxy has no host or port.
Transport ConfigureProxyTransport(std::optional<Transport> transport);

Header AddProxyAuthorizationToHeader(std::optional<Header> header, const std::string& user,
                                     const std::string& password);

// The process-wide default transport (used by clients without their own,
// such as FCM's). Set once at start-up.
Transport DefaultTransport();
void SetDefaultTransport(Transport transport);

// Applies a transport to a libcurl easy handle (void* keeps curl.h out of
// the callers' headers).
void ApplyTransport(void* curlEasyHandle, const Transport& transport);

}  // namespace kestrova::outbound
