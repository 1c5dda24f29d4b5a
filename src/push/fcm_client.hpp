// The FCM client: Firebase Cloud Messaging's HTTP interface (version 1),
// authorised by a Google service account. The account's RSA key signs a
// JSON Web Token assertion, which the account's token endpoint exchanges
// for an access token; every send carries that access token until shortly
// before it expires. FCM v1 takes one device per request, so a batch of
// tokens is as many requests, all in flight at once on one HTTP/2
// connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/http2_client.hpp"
#include "push/signing_key.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::push {

inline constexpr std::string_view FcmEndpoint = "https://fcm.googleapis.com";
inline constexpr std::string_view FcmScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr std::string_view GoogleTokenURI = "https://oauth2.googleapis.com/token";

// The parts of a service-account credential file that sending needs.
struct ServiceAccountCredential {
  std::string ProjectID;
  std::string ClientEmail;
  std::string PrivateKeyID;
  std::string TokenURI;
  SigningKey PrivateKey;

  // Which cached access token belongs to this account.
  std::string CacheKey() const { return ClientEmail + "\n" + PrivateKeyID + "\n" + TokenURI; }
};

// Reads the credential file: a JSON object of type "service_account" with
// "client_email" and an RSA "private_key" (PEM); "token_uri" defaults to
// Google's. The project id is checked by the client, not here.
Result<ServiceAccountCredential> LoadServiceAccountCredential(const std::string& path);

// Access tokens per service account, shared by every send of the process.
// A token is used until shortly before its expiry; when it is due, one
// caller fetches a new one while the others wait for that fetch and take
// its outcome, so concurrent sends never fetch twice at once.
class FcmAccessTokens {
 public:
  explicit FcmAccessTokens(SystemClock clock = {});

  // A valid access token, fetched through http when none is cached.
  Result<std::string> Token(const ServiceAccountCredential& credential,
                            outbound::Http2Client& http);
  // Forgets token (the service refused it) so that the next send fetches;
  // cacheKey is the credential's CacheKey().
  void Invalidate(const std::string& cacheKey, const std::string& token);

 private:
  struct Entry {
    std::string token;
    std::chrono::system_clock::time_point refreshAt{};
    std::chrono::system_clock::time_point expiry{};
    bool fetching = false;
    std::uint64_t fetches = 0;  // finished fetches
    KTError lastErr;            // of the last finished fetch
  };

  Result<std::string> fetch(const ServiceAccountCredential& credential, outbound::Http2Client& http,
                            std::chrono::seconds& lifetime);

  const SystemClock clock_;
  std::mutex mutex_;  // guards entries_
  std::condition_variable fetched_;
  std::map<std::string, Entry> entries_;  // by ServiceAccountCredential::CacheKey
};

// One token's outcome.
struct FcmSendResult {
  bool Success = false;
  std::string MessageID;  // on success
  std::string ErrorCode;  // FCM's messaging error code ("UNREGISTERED", ...) when it gave one
  std::string Reason;     // the error's text

  KT_RECORD(FcmSendResult, KT_FIELD(Success, "Success"), KT_FIELD(MessageID, "MessageID"),
            KT_FIELD(ErrorCode, "ErrorCode"), KT_FIELD(Reason, "Reason"))
};

// A messaging client of one service account.
class FcmClient {
 public:
  // Runs on the HTTP client's I/O thread: must not block.
  using Done = std::function<void(std::vector<FcmSendResult>)>;

  FcmClient(ServiceAccountCredential credential, std::string endpoint,
            std::shared_ptr<outbound::Http2Client> http, std::shared_ptr<FcmAccessTokens> tokens);

  // Sends the "android" object to each token, all at once. Waits for the
  // access token (on the calling thread); an error then means nothing was
  // sent. Otherwise done gets one result per token, in token order.
  KTError SendEach(const std::vector<std::string>& tokens, const json::object& android, Done done);

  const ServiceAccountCredential& Credential() const { return credential_; }

 private:
  const ServiceAccountCredential credential_;
  const std::string sendURL_;
  const std::shared_ptr<outbound::Http2Client> http_;
  const std::shared_ptr<FcmAccessTokens> tokens_;
};

// FCM's answer to one send, read from its status and body.
FcmSendResult ReadFcmAnswer(const outbound::Http2Response& response);

}  // namespace kestrova::push
