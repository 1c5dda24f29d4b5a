// The three process-wide clients and the two generic POSTs.
#include "outbound/client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "logging/log.hpp"
#include "outbound/http_client.hpp"

namespace kestrova::outbound {

namespace {

constexpr std::chrono::milliseconds defaultFederationDeadline{5000};
constexpr std::int64_t defaultAITimeoutSeconds = 60;

// Built and replaced as one set, so that whoever holds the pointer sees clients of a single
// configuration.
struct Clients {
  HttpClient federation;
  HttpClient ai;
  HttpClient cgi;
};

std::mutex clientsMutex;  // guards clients (replaced only by SetUp)
// Shared so that a post under way keeps its set alive when SetUp puts in another; the old set goes
// with its last user.
std::shared_ptr<const Clients> clients;
std::atomic<std::int64_t> federationDeadlineMs{defaultFederationDeadline.count()};

std::shared_ptr<const Clients> buildClients() {
  const auto& root = config::Get();
  config::ConfigChatGPT chat = root.ChatGPT.value_or(config::ConfigChatGPT{});
  // A configured limit of zero or less counts as unset and gives 60 seconds.
  std::int64_t timeoutSeconds =
      chat.TimeOut.Value > 0 ? chat.TimeOut.Value : defaultAITimeoutSeconds;
  std::chrono::milliseconds aiTimeout{timeoutSeconds * 1000};

  // Proxy, credentials and idle-connection cap go to the AI client alone; the other two get a
  // plain Transport.
  Transport ai;
  if (chat.MaxConnection.Value > 0)
    ai.MaxIdleConnsPerHost = static_cast<long>(chat.MaxConnection.Value);
  if (chat.Proxy) {
    ai.ProxyURL = fmt::format("http://{}:{}", chat.Proxy->Host, chat.Proxy->Port.Value);
    if (chat.Proxy->BasicAuth) {
      ai.ProxyUser = chat.Proxy->BasicAuth->UserName;
      ai.ProxyPassword = chat.Proxy->BasicAuth->Password;
    }
  }
  // The order is that of the members: federation, ai, cgi. Federation gets 0 here because Post
  // sets a deadline on each request; the CGI client shares the time limit of the AI client but not
  // its proxy.
  return std::shared_ptr<const Clients>(new Clients{
      HttpClient(Transport{}, std::chrono::milliseconds{0}),
      HttpClient(std::move(ai), aiTimeout),
      HttpClient(Transport{}, aiTimeout),
  });
}

// Until SetUp has run (tests, early start-up) the clients are built from
// the configuration in force on first use.
std::shared_ptr<const Clients> currentClients() {
  // Held while building, so that two first callers cannot build two sets. The post itself runs
  // after the lock is released, on the copied pointer.
  std::lock_guard lock(clientsMutex);
  if (!clients) clients = buildClients();
  return clients;
}

// Absent params show as null, the same text Post sends as the body in that case.
std::string maskedJson(const ResultMap& params) {
  if (!params) return "null";
  return support::EncodeMap(MaskSecrets(*params));
}

// The peer's "result" as a text, with the payload accessors' messages.
Result<std::string> resultText(const json::object& m) {
  auto it = m.find("result");
  if (it == m.end()) return {{}, KTError::New("key [result] is not present")};
  if (!it->value().is_string()) return {{}, KTError::New("key [result] is not string")};
  return {std::string(it->value().get_string()), {}};
}

// x-www-form-urlencoded as browsers and the CGI programs read it.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal plus takes the branch below and becomes %2B, so the two stay distinct.
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first: "/" is 0x2F and becomes %2F. As c is unsigned, bytes from 0x80 up
      // index the table correctly; the two UTF-8 bytes of "é" give %C3%A9.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// A key is repeated for each of its values: a with 1 and 2, then b with "x y", gives
// a=1&a=2&b=x+y. A key without values leaves no trace.
std::string encodeForm(const support::FormValues& params) {
  std::string out;
  for (const auto& [key, values] : params) {  // std::map: ascending byte order
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += queryEscape(key);
      out.push_back('=');
      out += queryEscape(v);
    }
  }
  return out;
}

bool isRequestURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed.has_value() && parsed->has_authority() && !parsed->host().empty();
}

}  // namespace

KTError SetUp() {
  // Built before the lock is taken, so that posts fetching the clients need not wait for the
  // configuration to be read.
  auto built = buildClients();
  std::lock_guard lock(clientsMutex);
  clients = std::move(built);
  return {};
}

// Applies to posts that read the value afterwards; no client has to be rebuilt, since the deadline
// travels with the request.
void SetFederationDeadline(std::chrono::milliseconds deadline) {
  federationDeadlineMs = deadline.count();
}

std::string CreateURL(const Setting& setting) {
  if (setting.Host.empty()) return {};
  std::string url = setting.Ssl ? "https://" : "http://";
  url += setting.Host;
  if (setting.Port != 0) url += fmt::format(":{}", setting.Port);
  if (!setting.Path.empty()) {
    if (setting.Path.front() != '/') url.push_back('/');
    // Slashes stay as separators, while "?" and "#" are escaped and cannot begin a query or
    // fragment. Path is expected unescaped, since "%" is escaped too: "x y" becomes x%20y, but
    // "x%20y" becomes x%2520y.
    url += boost::urls::encode(setting.Path, boost::urls::pchars + '/');
  }
  return url;
}

PostResult Post(const ResultMap& params, const Setting& setting) {
  bool timedOut = false;
  return Post(params, setting, timedOut);
}

PostResult Post(const ResultMap& params, const Setting& setting, bool& timedOut) {
  // Cleared first, so that the returns before the request is sent do not leave an old value in the
  // caller's flag.
  timedOut = false;
  std::string url = CreateURL(setting);
  // A missing host gives no map at all, whereas an invalid URL, a transport failure or a broken
  // body gives an empty one.
  if (url.empty()) return {std::nullopt, KTError::New("Setting.Host is required")};

  std::string body = params ? support::EncodeMap(*params) : "null";
  if (!isRequestURL(url)) {
    return {json::object{},
            KTError::Newf("failed to prepare POST request: url:[{}] data:[{}] error:[{}]", url,
                          maskedJson(params), "invalid URL")};
  }
  PostRequest request;
  request.url = url;
  request.body = body;
  request.headers["Content-Type"] = {"application/json; charset=utf8"};
  request.headers["Content-Length"] = {std::to_string(body.size())};
  request.deadline = std::chrono::milliseconds{federationDeadlineMs.load()};

  auto [response, err] = currentClients()->federation.Post(request);
  // Copied ahead of the error returns, because it is on those that the caller needs it.
  timedOut = response.timedOut;
  if (err) {
    return {json::object{}, KTError::Newf("HTTP request failed: error:[{}]", err.Error())};
  }
  if (response.bodyErr) {
    return {json::object{}, KTError::Newf("failed to get the content of the response: error:[{}]",
                                          response.bodyErr.Error())};
  }

  json::object result;
  // Done for each status. A body that is no JSON object is kept as text under "data"; with status
  // 200 it then fails in resultText, as it has no "result".
  if (auto parsed = support::Parse(response.body); !parsed.err && parsed.value.is_object()) {
    result = std::move(parsed.value.get_object());
  } else {
    result["data"] = response.body;
  }

  // Only 200 itself is judged by its "result"; another success status such as 204 ends in the
  // failure object below.
  if (response.status == 200) {
    auto [text, rerr] = resultText(result);
    if (rerr) {
      return {result, KTError::Newf("\"result\" field not found: result:[{}] error:[{}]",
                                    support::PlusV(result), rerr.Error())};
    }
    if (text == "ok") return {std::move(result), {}};
    // The peer's map goes back along with the error, so that the caller can still read the answer.
    return {result, KTError::Newf("The result of the HTTP request, \"result: ng\" is included in "
                                  "the response: body:[{}] requestParams:[{}]",
                                  response.body, maskedJson(params))};
  }

  std::string message = response.status == 403 ? "the URL is not permitted to be accessed" : "";
  // The peer's own map is not returned for these statuses: the caller gets this fixed shape with
  // the raw body under "error".
  json::object failed;
  failed["result"] = "ng";
  failed["statusCode"] = static_cast<std::int64_t>(response.status);
  failed["message"] = message;
  failed["error"] = response.body;
  return {std::move(failed),
          KTError::Newf(
              "HTTP status not a success: HttpStatus:[{}] path:[{}] response:[{}] message:[{}]",
              response.status, setting.Path, response.body, message)};
}

// Stricter than Post about the map: a failure before "result" is read yields none, and a body that
// is no JSON object is an error here even though Post keeps it as "data". Only a "result" other
// than "ok" returns both the map and an error.
PostResult PostToCgi(const std::string& url, const support::FormValues& params) {
  std::string body = encodeForm(params);
  if (!isRequestURL(url)) {
    return {std::nullopt, KTError::Newf("failed to prepare POST. url:[{}] request_parameters:[{}]",
                                        url, support::PlusV(MaskSecrets(params)))};
  }
  PostRequest request;
  request.url = url;
  request.body = body;
  // Looked up for each post and not stored with the clients.
  if (const auto& server = config::GetWebServer(); server && server->BasicAuth) {
    request.basicAuth = true;
    request.basicUser = server->BasicAuth->UserName;
    request.basicPassword = server->BasicAuth->Password;
  }
  request.headers["Content-Type"] = {"application/x-www-form-urlencoded"};
  request.headers["Content-Length"] = {std::to_string(body.size())};

  auto [response, err] = currentClients()->cgi.Post(request);
  if (err) {
    return {std::nullopt,
            KTError::Newf("failed HTTP request. error:[{}] url:[{}] request_params:[{}]",
                          err.Error(), url, support::PlusV(MaskSecrets(params)))};
  }
  if (response.bodyErr) {
    return {std::nullopt, KTError::Newf("failed to get the content of the response. error:[{}]",
                                        response.bodyErr.Error())};
  }
  // Comes before the parsing, so that an error page is reported with its status and not as bad
  // JSON.
  if (response.status != 200) {
    return {std::nullopt,
            KTError::Newf("request error. status_code:[{}] url:[{}] error_response:[{}]",
                          response.status, url, response.body)};
  }
  auto parsed = support::Parse(response.body);
  if (parsed.err || !parsed.value.is_object()) {
    return {std::nullopt,
            KTError::Newf("failed to convert response body map. response:[{}]", response.body)};
  }
  json::object result = std::move(parsed.value.get_object());
  auto [text, rerr] = resultText(result);
  if (rerr) {
    return {std::nullopt, KTError::Newf("\"result\" field not found. result:[{}] error:[{}]",
                                        support::PlusV(result), rerr.Error())};
  }
  if (text == "ok") return {std::move(result), {}};
  // Must be rendered before the move: the braces below are evaluated from left to right, so result
  // is already emptied when the error text is built.
  std::string shownResult = support::PlusV(result);
  return {std::move(result),
          KTError::Newf("The result of the HTTP request, \"result: ng\" is included in the "
                        "response. response:[{}] request:[{}]",
                        shownResult, support::PlusV(MaskSecrets(params)))};
}

// Judges neither status nor content: a 500 with a whole body comes back with both errors empty,
// and the caller must look at Status. The size cap is set here and in neither of the other two
// posts.
RawResponse PostJSONWithAIClient(const std::string& url, const Header& headers,
                                 const std::string& body) {
  PostRequest request;
  request.url = url;
  request.headers = headers;
  request.body = body;
  request.maxResponseBytes = MaxAIResponseBytes;
  auto [response, err] = currentClients()->ai.Post(request);
  if (err) return {0, {}, err, {}};
  if (response.bodyErr) return {response.status, {}, {}, response.bodyErr};
  return {response.status, std::move(response.body), {}, {}};
}

json::object CreateError(const ResultMap& result, std::string_view message,
                         const Setting& setting) {
  std::string address = fmt::format("{}:{}", setting.Host, setting.Port);
  logging::Error("",
                 KTError::Newf("HTTP Request Error message: [{}] address: [{}] path: [{}]", message,
                               address, setting.Path),
                 "HTTP Request Error message");
  return ErrorReply(result, message, setting);
}

json::object ErrorReply(const ResultMap& result, std::string_view message, const Setting& setting) {
  json::object out;
  out["result"] = "ng";
  // The port is written even when it is 0, unlike in CreateURL, so an unset one reads "peer:0".
  out["address"] = fmt::format("{}:{}", setting.Host, setting.Port);
  out["message"] = message;
  // Holds the map the post returned, even an empty one; the key is left out only when there was
  // none.
  if (result) out["error"] = *result;
  return out;
}

// The two JSON overloads call each other down the tree: this one passes objects on and walks
// arrays, the other checks the keys and returns here for the remaining values. A bare string comes
// back as it is, since only its key marks a value as secret.
json::value MaskSecrets(const json::value& params) {
  if (params.is_object()) return MaskSecrets(params.get_object());
  if (params.is_array()) {
    json::array out;
    for (const auto& e : params.get_array()) out.push_back(MaskSecrets(e));
    return out;
  }
  return params;
}

json::object MaskSecrets(const json::object& params) {
  json::object out;
  for (const auto& kv : params) {
    // The whole value is replaced without looking inside, be it a text, an array or an object.
    if (support::IsSecretKey(kv.key())) {
      out[kv.key()] = SecretMask;
    } else {
      out[kv.key()] = MaskSecrets(kv.value());
    }
  }
  return out;
}

support::FormValues MaskSecrets(const support::FormValues& params) {
  support::FormValues out = params;
  for (auto& [key, values] : out) {
    if (!support::IsSecretKey(key)) continue;
    // Each value is overwritten on its own, so the masked form still shows how many there were.
    for (auto& v : values) v = std::string(SecretMask);
  }
  return out;
}

}  // namespace kestrova::outbound
