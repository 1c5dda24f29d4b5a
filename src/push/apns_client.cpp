/*
 * Sends notifications to APNs through an HTTP/2 client, authorised by a signed provider token.
 * NewApnsClient loads the signing key, settles topic and endpoint and builds the client. Push
 * checks header values, obtains the bearer, submits the request and returns; the outcome reaches
 * the callback either at once on a refusal or later, with the answer turned into an ApnsResponse.
 * The token object keeps its signed text under a mutex and renews it when due.
 */
#include "push/apns_client.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/json.hpp"

namespace kestrova::push {

namespace {

ApnsResponse readResponse(const outbound::Http2Response& r) {
  ApnsResponse out;
  out.StatusCode = r.status;
  if (auto it = r.headers.find("apns-id"); it != r.headers.end()) out.ApnsID = it->second;
  // An answer without a body still carries its status and apns-id, which is how APNs reports
  // success.
  if (r.body.empty()) return out;
  auto [value, err] = support::Parse(r.body);
  if (err || !value.is_object()) {
    // Not APNs' JSON (a proxy's or a balancer's page): say so, briefly.
    out.Reason = "an answer that is not JSON";
    return out;
  }
  const auto& obj = value.get_object();
  if (const auto* reason = obj.if_contains("reason"); reason && reason->is_string()) {
    out.Reason = std::string(reason->get_string().subview().substr(0, 200));
  }
  if (const auto* ts = obj.if_contains("timestamp"); ts && ts->is_int64())
    out.Timestamp = ts->get_int64();
  return out;
}

}  // namespace

ApnsProviderToken::ApnsProviderToken(SigningKey key, std::string keyID, std::string teamID,
                                     SystemClock clock)
    : key_(std::move(key)),
      keyID_(std::move(keyID)),
      teamID_(std::move(teamID)),
      clock_(clock ? std::move(clock)
                   : SystemClock([] { return std::chrono::system_clock::now(); })) {}

Result<std::string> ApnsProviderToken::Bearer() {
  auto now = clock_();
  // Held through the signing, so callers that find the token due at the same time wait and then
  // share one new token. now is read before the lock and may trail issuedAt_ by a moment; the
  // one-minute margin keeps that from causing another signing.
  std::lock_guard lock(mutex_);
  // A clock set back by more than a minute would leave a token "issued in
  // the future", which APNs refuses: sign again then too.
  bool due =
      token_.empty() || now - issuedAt_ >= RenewAfter || issuedAt_ - now > std::chrono::minutes(1);
  if (!due) return {token_, {}};
  json::object header;
  header["kid"] = keyID_;
  json::object claims;
  claims["iss"] = teamID_;
  claims["iat"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto [token, err] = key_.SignJWT(std::move(header), claims);
  // A failed signing leaves token_ and issuedAt_ as they were, so the next call tries again.
  if (err) return {{}, err.AddErrorTrace("failed to sign the APNs provider token")};
  token_ = std::move(token);
  issuedAt_ = now;
  return {token_, {}};
}

ApnsClient::ApnsClient(std::shared_ptr<ApnsProviderToken> token, Options options)
    : token_(std::move(token)),
      endpoint_(std::move(options.endpoint)),
      topic_(std::move(options.topic)),
      http_("APNs", std::move(options.http)) {}

void ApnsClient::Push(const ApnsNotification& n, Done done) {
  // These values are joined into header lines below, so a bad one is refused before a token is
  // signed or a request made; done then runs on the calling thread.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"apns-topic", n.Topic},
                             {"apns-push-type", n.PushType},
                             {"apns-collapse-id", n.CollapseID}}) {
    if (auto err = outbound::CheckHeaderValue(name, value)) {
      done({{}, err});
      return;
    }
  }
  auto [bearer, err] = token_->Bearer();
  if (err) {
    done({{}, err});
    return;
  }
  outbound::Http2Request request;
  request.url = endpoint_ + "/3/device/" + outbound::EscapePathSegment(n.DeviceToken);
  request.headers = {
      "authorization: bearer " + bearer, "apns-topic: " + n.Topic, "apns-push-type: " + n.PushType,
      fmt::format("apns-expiration: {}", n.Expiration), "content-type: application/json"};
  if (!n.CollapseID.empty()) request.headers.push_back("apns-collapse-id: " + n.CollapseID);
  request.body = n.Payload;
  http_.Submit(std::move(request), [done = std::move(done)](outbound::Http2Response r) {
    // Set when no answer came. A refusal by APNs, such as status 400, arrives as a response with
    // its StatusCode and Reason, not as an error.
    if (r.err) {
      done({{}, r.err});
      return;
    }
    done({readResponse(r), {}});
  });
}

Result<std::shared_ptr<ApnsClient>> NewApnsClient(const ApnsSettings& settings,
                                                  ApnsClient::Options options, SystemClock clock) {
  auto failed = [](const KTError& cause) {
    return Result<std::shared_ptr<ApnsClient>>{
        nullptr, KTError::Newf("failed to load the authentication key: error:[{}]", cause.Error())};
  };
  if (settings.AuthKeyPath.empty()) return failed(KTError::New("node.iphone.authkey is not set"));
  auto [key, err] = SigningKey::FromFile(settings.AuthKeyPath, SigningKey::Kind::ES256);
  if (err) return failed(err);
  // The topic from the settings replaces one in options, while an endpoint given in options wins
  // over the choice between development and production.
  options.topic = settings.Topic;
  if (options.endpoint.empty()) {
    options.endpoint = settings.Development ? ApnsDevelopmentEndpoint : ApnsProductionEndpoint;
  }
  auto token = std::make_shared<ApnsProviderToken>(std::move(key), settings.KeyID, settings.TeamID,
                                                   std::move(clock));
  return {std::make_shared<ApnsClient>(std::move(token), std::move(options)), {}};
}

}  // namespace kestrova::push
