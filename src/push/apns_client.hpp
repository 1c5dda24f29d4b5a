// The APNs client: token-based authentication over one HTTP/2 connection.
// Every request carries a provider token (an ES256-signed JSON Web Token
// naming the key id and the team); APNs refuses tokens older than an hour
// and tokens renewed more often than every 20 minutes, so one token serves
// every request for 40 minutes and is then replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "outbound/http2_client.hpp"
#include "push/device_tokens.hpp"
#include "push/signing_key.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::push {

inline constexpr std::string_view ApnsProductionEndpoint = "https://api.push.apple.com";
inline constexpr std::string_view ApnsDevelopmentEndpoint = "https://api.sandbox.push.apple.com";

// One notification: the device, the request headers and the JSON body.
struct ApnsNotification {
  std::string DeviceToken;
  std::string Topic;            // "apns-topic"
  std::string PushType;         // "apns-push-type": "alert" or "voip"
  std::int64_t Expiration = 0;  // "apns-expiration", Unix seconds
  std::string CollapseID;       // "apns-collapse-id"; not sent when empty
  std::string Payload;          // the JSON body

  KT_RECORD(ApnsNotification, KT_FIELD(DeviceToken, "DeviceToken"), KT_FIELD(Topic, "Topic"),
            KT_FIELD(PushType, "PushType"), KT_FIELD(Expiration, "Expiration"),
            KT_FIELD(CollapseID, "CollapseID"), KT_FIELD(Payload, "Payload"))
};

// APNs' answer to one notification.
struct ApnsResponse {
  long StatusCode = 0;
  std::string ApnsID;          // "apns-id"
  std::string Reason;          // "reason" of an error answer
  std::int64_t Timestamp = 0;  // "timestamp" of a 410 answer (milliseconds)

  KT_RECORD(ApnsResponse, KT_FIELD(StatusCode, "StatusCode"), KT_FIELD(ApnsID, "ApnsID"),
            KT_FIELD(Reason, "Reason"), KT_FIELD(Timestamp, "Timestamp"))
};

// The provider token, shared by every request of the client.
class ApnsProviderToken {
 public:
  static constexpr std::chrono::minutes RenewAfter{40};

  ApnsProviderToken(SigningKey key, std::string keyID, std::string teamID, SystemClock clock = {});

  // The token in force, signed anew when it is due.
  Result<std::string> Bearer();

 private:
  const SigningKey key_;
  const std::string keyID_;
  const std::string teamID_;
  const SystemClock clock_;
  std::mutex mutex_;  // guards token_ and issuedAt_
  std::string token_;
  std::chrono::system_clock::time_point issuedAt_{};
};

class ApnsClient {
 public:
  struct Options {
    // scheme://host[:port]; NewApnsClient fills in Apple's when empty.
    std::string endpoint;
    std::string topic;  // the app's bundle id; calls go to topic + ".voip"
    outbound::Http2Client::Options http;
  };

  // Runs on the client's I/O thread: must not block.
  using Done = std::function<void(Result<ApnsResponse>)>;

  ApnsClient(std::shared_ptr<ApnsProviderToken> token, Options options);

  // Sends one notification; done gets APNs' answer, or an error when none
  // came (unreachable, time limit, TLS) or the notification could not be
  // sent at all. Safe from any number of threads.
  void Push(const ApnsNotification& notification, Done done);

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Topic() const { return topic_; }
  std::size_t ConnectionsOpened() const { return http_.ConnectionsOpened(); }

 private:
  const std::shared_ptr<ApnsProviderToken> token_;
  const std::string endpoint_;
  const std::string topic_;
  outbound::Http2Client http_;
};

// The configuration's APNs settings, as the client is built from them.
struct ApnsSettings {
  std::string AuthKeyPath;
  std::string KeyID;
  std::string TeamID;
  std::string Topic;
  bool Development = false;  // -ios-dev-push: Apple's sandbox endpoint
};

// Loads the key and builds the client. Without an endpoint in options
// (tests give a local one), Development chooses Apple's production or
// sandbox endpoint. Errors read "failed to load the authentication key:
// error:[...]".
Result<std::shared_ptr<ApnsClient>> NewApnsClient(const ApnsSettings& settings,
                                                  ApnsClient::Options options,
                                                  SystemClock clock = {});

}  // namespace kestrova::push
