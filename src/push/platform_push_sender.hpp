// The PushSender the server runs with: APNs for iOS sessions, FCM for
// Android tokens. Start-up builds one for push dispatch; its clients are
// built on the first push that needs them, from the configuration in force
// at that moment.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outbound/http2_client.hpp"
#include "push/android_delivery.hpp"
#include "push/apns_client.hpp"
#include "push/credential_report.hpp"
#include "push/fcm_client.hpp"
#include "push/ios_delivery.hpp"
#include "push/push_sender.hpp"

namespace kestrova::push {

// Where the clients connect and how long they wait. The defaults are the
// services' real host names, the system's trust store and the time limits
// the server runs with; tests point both clients at local servers that
// trust a CA of their own.
struct PlatformPushOptions {
  std::string apnsEndpoint;  // empty: Apple's (the sandbox one with -ios-dev-push)
  std::string fcmEndpoint;   // empty: Google's
  // Time limits and trusted CAs; the proxy comes from the configuration.
  outbound::Http2Client::Options http;
  SystemClock clock;        // for the tokens' issue times; empty: the system clock
  SteadyClock reportClock;  // for the lines of missing credentials; empty: the steady clock
};

class PlatformPushSender final : public PushSender {
 public:
  // pushPool: where the answers of APNs and FCM are handled, and FCM's
  // batches sent.
  explicit PlatformPushSender(tasks::TaskPool& pushPool, PlatformPushOptions options = {});

  KTError SendIOS(const std::string& key, const std::vector<std::string>& locArgs,
                  const std::string& senderUserID,
                  const std::vector<fanout::IOSNotifyTarget>& targets,
                  const SendParameterForPushNotification& params) override;
  KTError SendAndroid(const std::vector<std::string>& tokens, const std::string& key,
                      const std::vector<std::string>& locArgs, bool withNotification,
                      const SendParameterForPushNotification& params) override;
  // A platform whose client cannot be built (node.iphone's signing key, or
  // node.android's service account, missing or unusable) is skipped: its
  // devices count as failed pushes, and a line says so at most once a minute.
  bool SkipsPlatform(PushPlatform platform, std::size_t devices) override;

  // At start-up, on the server that sends pushes: one line for each
  // platform that cannot be sent to.
  void ReportCredentials();

  // The one APNs client: built on the first call (node.iphone, the endpoint
  // by -ios-dev-push, node.proxy); every later call returns the same client
  // or the same error.
  Result<std::shared_ptr<ApnsClient>> getAPNsClient();
  // A messaging client of the configured service account, read anew on
  // every call; all of them share one HTTP/2 client (with the default
  // transport's proxy) and one access-token cache.
  Result<std::shared_ptr<FcmClient>> getFCMClient();

 private:
  tasks::TaskPool& pushPool_;
  const PlatformPushOptions options_;

  std::once_flag apnsOnce_;
  Result<std::shared_ptr<ApnsClient>> apns_;  // written once, under apnsOnce_

  // The configured FCM credential, read again whenever its file changed
  // (another path, inode, size or modification time), so that a replaced
  // file takes effect without a restart and an unchanged one is not parsed
  // for every push.
  Result<ServiceAccountCredential> loadFCMCredential();
  // Why the platform cannot be sent to, or nothing.
  KTError unusable(PushPlatform platform);

  struct CredentialFile {
    std::string path;
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtimeNanos = 0;
    bool operator==(const CredentialFile&) const = default;
  };
  std::mutex credentialMutex_;  // guards the two below
  CredentialFile credentialFile_;
  std::optional<ServiceAccountCredential> credential_;  // read from credentialFile_

  MissingCredentials iosMissing_;
  MissingCredentials androidMissing_;

  std::once_flag fcmOnce_;
  std::shared_ptr<outbound::Http2Client> fcmHttp_;  // written once, under fcmOnce_
  const std::shared_ptr<FcmAccessTokens> fcmTokens_;
};

}  // namespace kestrova::push
