/*
 * Turns a service-account file into FCM sends. LoadServiceAccountCredential checks the file and
 * its key, FcmAccessTokens trades a signed assertion for an access token and caches it per
 * account, and FcmClient::SendEach submits one request per device with that token. Answers come
 * back on the HTTP client's thread, where ReadFcmAnswer turns each into a result and the last one
 * hands the batch to the caller. A 401 there clears the cached token, so senders and callbacks
 * both take the cache's mutex.
 */
#include "push/fcm_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/json.hpp"

namespace kestrova::push {

namespace {

using namespace std::chrono_literals;

// A service-account file is a few kilobytes.
constexpr std::size_t maxCredentialBytes = 256 * 1024;
// What an assertion asks for: Google caps access tokens at an hour.
constexpr auto assertionLifetime = 1h;
// A token is replaced this long before it expires (at most half its life),
// so that no send goes out with a token about to lapse in flight.
constexpr std::chrono::seconds refreshMargin = 5min;
// Remote texts quoted in errors and logs are cut to this length.
constexpr std::size_t maxQuoted = 300;

std::string quoted(std::string_view text) { return std::string(text.substr(0, maxQuoted)); }

// A missing member and one that is not a string both read as empty, so callers need only test for
// emptiness.
std::string stringAt(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Reads in pieces of 8192 bytes and tests the size after each, so an oversized file is given up at
// most one piece past the limit. A file of exactly 262144 bytes still passes.
Result<std::string> readBounded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, KTError::Newf("open {}: {}", path, std::strerror(errno))};
  std::string text;
  char buf[8192];
  // The last read usually comes up short and fails although bytes arrived; the gcount test keeps
  // that tail. A file of 10000 bytes gives 8192, then 1808, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > maxCredentialBytes) {
      return {{},
              KTError::Newf("{} is larger than {} bytes and is no credential file", path,
                            maxCredentialBytes)};
    }
  }
  if (in.bad()) return {{}, KTError::Newf("read {}: {}", path, std::strerror(errno))};
  return {std::move(text), {}};
}

// An access token goes into a header as it came; one that could break the
// header block (or is not a token at all) is refused.
bool usableToken(std::string_view token) {
  // Only 0x21 to 0x7e pass, which shuts out spaces, CR and LF: they would break up the
  // authorization line that SendEach builds.
  return !token.empty() && token.size() <= 4096 &&
         std::all_of(token.begin(), token.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

Result<ServiceAccountCredential> LoadServiceAccountCredential(const std::string& path) {
  if (path.empty()) return {{}, KTError::New("node.android.credentials is not set")};
  auto [text, readErr] = readBounded(path);
  if (readErr) return {{}, readErr};
  auto [value, parseErr] = support::Parse(text);
  if (parseErr) return {{}, parseErr.AddErrorTrace("{} is not a JSON credential file", path)};
  if (!value.is_object()) return {{}, KTError::Newf("{} holds no JSON object", path)};
  const auto& obj = value.get_object();

  std::string type = stringAt(obj, "type");
  if (type != "service_account") {
    return {{},
            KTError::Newf("the credential in {} is of type \"{}\", not \"service_account\"", path,
                          quoted(type))};
  }
  ServiceAccountCredential c;
  c.ProjectID = stringAt(obj, "project_id");
  c.ClientEmail = stringAt(obj, "client_email");
  // May stay empty; fetch then leaves "kid" out of the assertion's header.
  c.PrivateKeyID = stringAt(obj, "private_key_id");
  c.TokenURI = stringAt(obj, "token_uri");
  // Filled in before the credential is handed out, because this value is the request's target, the
  // assertion's audience and part of the cache key.
  if (c.TokenURI.empty()) c.TokenURI = GoogleTokenURI;
  if (c.ClientEmail.empty())
    return {{}, KTError::Newf("the credential in {} has no \"client_email\"", path)};
  auto [key, keyErr] = SigningKey::FromPEM(stringAt(obj, "private_key"), SigningKey::Kind::RS256);
  if (keyErr)
    return {{},
            keyErr.AddErrorTrace("the \"private_key\" of the credential in {} is unusable", path)};
  c.PrivateKey = std::move(key);
  return {std::move(c), {}};
}

// --- access tokens ---------------------------------------------------------------

FcmAccessTokens::FcmAccessTokens(SystemClock clock)
    : clock_(clock ? std::move(clock)
                   : SystemClock([] { return std::chrono::system_clock::now(); })) {}

// Loops until it can return a token that is not yet due, an older one that another send is
// renewing, or the error of a fetch it waited for; failing these, it fetches itself. It may block
// on the network, in its own fetch or behind another caller's.
Result<std::string> FcmAccessTokens::Token(const ServiceAccountCredential& credential,
                                           outbound::Http2Client& http) {
  const std::string cacheKey = credential.CacheKey();
  std::unique_lock lock(mutex_);
  Entry& e = entries_[cacheKey];  // map nodes stay where they are while the lock is released
  for (;;) {
    auto now = clock_();
    if (!e.token.empty() && now < e.refreshAt) return {e.token, {}};
    // Nobody is fetching, so this caller does. The lock is held from this test until fetching is
    // set, which keeps a second caller from reaching the same conclusion.
    if (!e.fetching) break;
    // Being renewed by another send: the old token serves until it expires.
    if (!e.token.empty() && now < e.expiry) return {e.token, {}};
    // The count shows that a fetch has ended since the wait began, so lastErr is not an older
    // failure. After a success the loop goes round and finds the new token.
    std::uint64_t seen = e.fetches;
    fetched_.wait(lock, [&] { return !e.fetching; });
    // The fetch waited for failed: its outcome is ours too, rather than a
    // second attempt right behind it.
    if (e.fetches != seen && e.lastErr) return {{}, e.lastErr};
  }

  e.fetching = true;
  // The request can take long. Without the lock, sends for other accounts, and those whose old
  // token is still valid, go on meanwhile.
  lock.unlock();
  std::chrono::seconds lifetime{0};
  auto [token, err] = fetch(credential, http, lifetime);
  lock.lock();
  e.fetching = false;
  ++e.fetches;
  // A success overwrites this too, so an earlier failure is not handed to later waiters.
  e.lastErr = err;
  if (!err) {
    auto fetchedAt = clock_();
    e.token = token;
    e.expiry = fetchedAt + lifetime;
    // A lifetime of 3600 seconds gives a margin of 300, so renewal is due after 3300. For 400
    // seconds the margin is half, 200; the full 300 would leave only 100 seconds of use.
    e.refreshAt = e.expiry - std::min(refreshMargin, lifetime / 2);
  }
  fetched_.notify_all();
  if (err) {
    // A token that is due for renewal but not yet expired still serves.
    if (!e.token.empty() && clock_() < e.expiry) return {e.token, {}};
    return {{}, err};
  }
  return {std::move(token), {}};
}

void FcmAccessTokens::Invalidate(const std::string& cacheKey, const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(cacheKey);
  // The token is compared because refusals can arrive late. Once the first 401 of a batch has
  // cleared the entry, or a newer token has replaced the refused one, the remaining 401s no longer
  // match and leave the entry alone.
  if (it == entries_.end() || it->second.token != token) return;
  it->second.token.clear();
  it->second.refreshAt = {};
  it->second.expiry = {};
}

// Runs without the mutex and touches no cache entry; Token stores the outcome. lifetime is written
// only on success.
Result<std::string> FcmAccessTokens::fetch(const ServiceAccountCredential& credential,
                                           outbound::Http2Client& http,
                                           std::chrono::seconds& lifetime) {
  auto now = clock_();
  auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::object header;
  header["typ"] = "JWT";
  if (!credential.PrivateKeyID.empty()) header["kid"] = credential.PrivateKeyID;
  json::object claims;
  claims["iss"] = credential.ClientEmail;
  claims["scope"] = FcmScope;
  claims["aud"] = credential.TokenURI;
  claims["iat"] = iat;
  // Both times are whole Unix seconds: an iat of 1000 gives an exp of 4600.
  claims["exp"] = iat + std::chrono::duration_cast<std::chrono::seconds>(assertionLifetime).count();
  auto [assertion, signErr] = credential.PrivateKey.SignJWT(std::move(header), claims);
  if (signErr) return {{}, signErr.AddErrorTrace("failed to sign the access token request")};

  outbound::Http2Request request;
  request.url = credential.TokenURI;
  request.headers = {"content-type: application/x-www-form-urlencoded"};
  // The assertion's characters (Base64URL and dots) need no escaping.
  request.body =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion;
  auto response = http.Perform(std::move(request));
  if (response.err) return {{}, response.err.AddErrorTrace("failed to get an access token")};

  // The body may hold the token itself: no error text quotes it whole.
  auto [value, parseErr] = support::Parse(response.body);
  // Points into value, so value must outlive it. Null means that the body did not parse or is not
  // an object.
  const json::object* obj = !parseErr && value.is_object() ? &value.get_object() : nullptr;
  // Tested before the body's shape, so that an error page that is not JSON is still reported with
  // its status.
  if (response.status != 200) {
    std::string error = obj ? stringAt(*obj, "error") : std::string();
    std::string description = obj ? stringAt(*obj, "error_description") : std::string();
    return {
        {},
        KTError::Newf("the token endpoint refused the access token request: status:[{}] error:[{}] "
                      "description:[{}]",
                      response.status, quoted(error), quoted(description))};
  }
  if (!obj)
    return {{},
            KTError::New("the token endpoint answered with something that is not a JSON object")};
  std::string token = stringAt(*obj, "access_token");
  if (!usableToken(token))
    return {{}, KTError::New("the token endpoint's answer holds no usable access token")};
  std::string type = stringAt(*obj, "token_type");
  // The comparison ignores case, and an answer that names no type passes.
  if (!type.empty() && support::ToLower(type) != "bearer") {
    return {{},
            KTError::Newf("the token endpoint issued a token of type \"{}\", not a bearer token",
                          quoted(type))};
  }
  const auto* expiresIn = obj->if_contains("expires_in");
  // Zero stands for a missing or non-numeric value and is refused below. Unsigned and floating
  // values are limited to a day before the cast, as they might not fit a signed integer. 3599.0
  // becomes 3599, while 0.5 becomes 0 and is refused.
  std::int64_t seconds = 0;
  if (expiresIn && expiresIn->is_int64())
    seconds = expiresIn->get_int64();
  else if (expiresIn && expiresIn->is_uint64())
    seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(expiresIn->get_uint64(), 86400));
  else if (expiresIn && expiresIn->is_double())
    seconds = static_cast<std::int64_t>(std::clamp(expiresIn->get_double(), 0.0, 86400.0));
  if (seconds <= 0)
    return {{}, KTError::New("the token endpoint's answer gives the access token no lifetime")};
  // Caps the signed case, which was taken over as it came: 100000 becomes 86400.
  lifetime = std::chrono::seconds(std::min<std::int64_t>(seconds, 86400));
  return {std::move(token), {}};
}

// --- sends -------------------------------------------------------------------------

FcmSendResult ReadFcmAnswer(const outbound::Http2Response& response) {
  FcmSendResult out;
  // There is no answer to read, so Success stays false and ErrorCode empty; the text of the error
  // is all the caller gets.
  if (response.err) {
    out.Reason = response.err.Error();
    return out;
  }
  auto [value, parseErr] = support::Parse(response.body);
  const json::object* obj = !parseErr && value.is_object() ? &value.get_object() : nullptr;
  if (response.status == 200) {
    // The status alone decides: a 200 with an unreadable body still counts as sent, only with an
    // empty MessageID.
    out.Success = true;
    if (obj) out.MessageID = quoted(stringAt(*obj, "name"));
    return out;
  }
  const json::object* error = nullptr;
  if (obj) {
    if (const auto* e = obj->if_contains("error"); e && e->is_object()) error = &e->get_object();
  }
  if (error) {
    out.Reason = quoted(stringAt(*error, "message"));
    if (const auto* details = error->if_contains("details"); details && details->is_array()) {
      for (const auto& d : details->get_array()) {
        if (!d.is_object()) continue;
        std::string type = stringAt(d.get_object(), "@type");
        constexpr std::string_view fcmError = "google.firebase.fcm.v1.FcmError";
        // The "@type" value may carry a prefix before the type name, so only its end is compared.
        if (type.size() >= fcmError.size() &&
            type.compare(type.size() - fcmError.size(), fcmError.size(), fcmError) == 0) {
          out.ErrorCode = quoted(stringAt(d.get_object(), "errorCode"));
        }
      }
    }
  }
  if (out.Reason.empty()) out.Reason = fmt::format("FCM answered with status {}", response.status);
  return out;
}

// The URL is built from credential_, since the parameter has been moved from by then. This relies
// on credential_ being declared before sendURL_ in the class.
FcmClient::FcmClient(ServiceAccountCredential credential, std::string endpoint,
                     std::shared_ptr<outbound::Http2Client> http,
                     std::shared_ptr<FcmAccessTokens> tokens)
    : credential_(std::move(credential)),
      sendURL_(endpoint + "/v1/projects/" + outbound::EscapePathSegment(credential_.ProjectID) +
               "/messages:send"),
      http_(std::move(http)),
      tokens_(std::move(tokens)) {}

KTError FcmClient::SendEach(const std::vector<std::string>& tokens, const json::object& android,
                            Done done) {
  // Without requests no callback would run, so done is called here, on the caller's thread and
  // before any token is fetched.
  if (tokens.empty()) {
    done({});
    return {};
  }
  auto [accessToken, err] = tokens_->Token(credential_, *http_);
  // done is not called on this path: the caller hears of the failure through the return value
  // alone.
  if (err) return err;

  struct Batch {
    std::vector<FcmSendResult> results;
    std::atomic<std::size_t> left;
    Done done;
  };
  auto batch = std::make_shared<Batch>();
  // Sized before the first submit, so that each callback writes to its own element without a lock
  // and the vector never moves. left must likewise hold the full count before any answer can
  // arrive.
  batch->results.resize(tokens.size());
  batch->left = tokens.size();
  batch->done = std::move(done);
  const std::string authorization = "authorization: Bearer " + accessToken;
  const std::string cacheKey = credential_.CacheKey();

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    json::object message;
    message["token"] = tokens[i];
    message["android"] = android;
    json::object body;
    body["message"] = std::move(message);
    outbound::Http2Request request;
    request.url = sendURL_;
    request.headers = {authorization, "content-type: application/json; charset=UTF-8"};
    request.body = support::Encode(body);
    // The callbacks hold the token cache, never the HTTP client: a client
    // released by its own callback could not stop its thread.
    http_->Submit(std::move(request),
                  [batch, i, tokens = tokens_, cacheKey, accessToken](outbound::Http2Response r) {
                    if (r.status == 401) tokens->Invalidate(cacheKey, accessToken);
                    batch->results[i] = ReadFcmAnswer(r);
                    // fetch_sub returns the value before the subtraction, so exactly one callback
                    // sees 1, and by then the others have stored their results. With three tokens
                    // the callbacks see 3, 2 and 1, in whatever order they finish.
                    if (batch->left.fetch_sub(1) == 1) batch->done(std::move(batch->results));
                  });
  }
  return {};
}

}  // namespace kestrova::push
