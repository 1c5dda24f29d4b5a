/*
 * Connects push dispatch to the APNs and FCM deliveries, building their clients on demand. The
 * APNs client is made once and kept, even when making it failed. The FCM side checks its
 * credential file on each use and wraps the credential in a new client over a shared connection
 * and token cache. The skip check and the start-up report go through the same loading code as a
 * send, so they see the same errors and warm the same caches.
 */
#include "push/platform_push_sender.hpp"

#include <sys/stat.h>

#include "config/args.hpp"
#include "config/config.hpp"
#include "federation/forwarding.hpp"
#include "outbound/client.hpp"
#include "push/push_metrics.hpp"

namespace kestrova::push {

// The later members read options_ and not the parameter, which has been moved from by then. This
// relies on options_ being declared before them in the class.
PlatformPushSender::PlatformPushSender(tasks::TaskPool& pushPool, PlatformPushOptions options)
    : pushPool_(pushPool),
      options_(std::move(options)),
      iosMissing_("iOS", options_.reportClock),
      androidMissing_("Android", options_.reportClock),
      fcmTokens_(std::make_shared<FcmAccessTokens>(options_.clock)) {}

Result<std::shared_ptr<ApnsClient>> PlatformPushSender::getAPNsClient() {
  // Concurrent first callers wait here until apns_ is written, so it can be read afterwards
  // without a lock. An error is stored just like a client: a corrected signing key takes effect
  // only after a restart.
  std::call_once(apnsOnce_, [this] {
    auto iphone = config::GetNode().IPhone.value_or(config::ConfigIPhone{});
    ApnsSettings settings{.AuthKeyPath = iphone.AuthKey,
                          .KeyID = iphone.KeyID,
                          .TeamID = iphone.TeamID,
                          .Topic = iphone.Topic,
                          .Development = config::args::Get().IOSDevPush};
    ApnsClient::Options options{
        .endpoint = options_.apnsEndpoint, .topic = {}, .http = options_.http};
    // node.proxy, or a direct connection when it is not in use.
    options.http.transport = outbound::ConfigureProxyTransport(std::nullopt);
    apns_ = NewApnsClient(settings, std::move(options), options_.clock);
  });
  return apns_;
}

Result<ServiceAccountCredential> PlatformPushSender::loadFCMCredential() {
  auto android = config::GetNode().Android.value_or(config::ConfigAndroid{});
  CredentialFile file{.path = android.Credentials};
  struct stat st {};
  // With an empty path or a failed stat the cache is neither consulted nor filled, but the load
  // below still runs and decides the result.
  const bool known = !file.path.empty() && ::stat(file.path.c_str(), &st) == 0;
  if (known) {
    // The identity is taken before the file is read. If the file is replaced in between, new
    // content is stored under the old identity, and the next call sees a mismatch and reads again.
    // Taken after the read, old content could pass as current.
    file.inode = st.st_ino;
    file.size = static_cast<std::uint64_t>(st.st_size);
    // Whole nanoseconds, so that two writes within one second differ: 5 s and 20 ns give
    // 5,000,000,020.
    file.mtimeNanos = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    std::lock_guard lock(credentialMutex_);
    if (credential_ && credentialFile_ == file) return {*credential_, {}};
  }
  auto [credential, err] = LoadServiceAccountCredential(android.Credentials);
  // Failures are not cached, so every call tries the file again until it loads.
  if (err) return {{}, KTError::Newf("failed to get Firebase App: error:[{}]", err.Error())};
  if (credential.ProjectID.empty()) {
    return {{},
            KTError::Newf("failed to get FCM client: error:[{}]",
                          "the service-account credential names no \"project_id\"")};
  }
  // The lock is not held while the file is read and parsed. Two threads may both load it; the
  // later one overwrites the pair, and file and credential still change together.
  if (known) {
    std::lock_guard lock(credentialMutex_);
    credentialFile_ = file;
    credential_ = credential;
  }
  return {std::move(credential), {}};
}

Result<std::shared_ptr<FcmClient>> PlatformPushSender::getFCMClient() {
  auto [credential, err] = loadFCMCredential();
  if (err) return {nullptr, err};
  // Reached only with a usable credential, so a server without one never creates the HTTP client.
  std::call_once(fcmOnce_, [this] {
    auto http = options_.http;
    http.transport = outbound::DefaultTransport();
    fcmHttp_ = std::make_shared<outbound::Http2Client>("FCM", std::move(http));
  });
  std::string endpoint =
      options_.fcmEndpoint.empty() ? std::string(FcmEndpoint) : options_.fcmEndpoint;
  return {
      std::make_shared<FcmClient>(std::move(credential), std::move(endpoint), fcmHttp_, fcmTokens_),
      {}};
}

KTError PlatformPushSender::SendIOS(const std::string& key, const std::vector<std::string>& locArgs,
                                    const std::string& senderUserID,
                                    const std::vector<fanout::IOSNotifyTarget>& targets,
                                    const SendParameterForPushNotification& params) {
  return SendPushNotificationsToIOS(
      pushPool_, [this] { return getAPNsClient(); }, key, locArgs, senderUserID, targets, params);
}

KTError PlatformPushSender::SendAndroid(const std::vector<std::string>& tokens,
                                        const std::string& key,
                                        const std::vector<std::string>& locArgs,
                                        bool withNotification,
                                        const SendParameterForPushNotification& params) {
  return SendPushNotificationsToAndroid(
      pushPool_, [this] { return getFCMClient(); }, tokens, key, locArgs, withNotification, params);
}

// For iOS this builds the client if there is none yet; for Android it loads the credential without
// creating a client.
KTError PlatformPushSender::unusable(PushPlatform platform) {
  if (platform == PushPlatform::IOS) return getAPNsClient().err;
  return loadFCMCredential().err;
}

bool PlatformPushSender::SkipsPlatform(PushPlatform platform, std::size_t devices) {
  auto err = unusable(platform);
  if (!err) return false;
  // Each skipped push adds its device count, so three devices raise the failed counter by 3.
  // Asking twice for one push would count them twice.
  if (platform == PushPlatform::IOS) {
    IOSPushes().failed.Inc(devices);
    iosMissing_.Skipped(err);
  } else {
    AndroidPushes().failed.Inc(devices);
    androidMissing_.Skipped(err);
  }
  return true;
}

void PlatformPushSender::ReportCredentials() {
  // A server that federation does not let send pushes needs no credentials.
  if (!federation::NeedSendPushNotification()) return;
  // Unless a push came first, this is the call that builds the APNs client, so the configuration
  // in force here is the one it keeps.
  if (auto err = unusable(PushPlatform::IOS)) iosMissing_.ReportAtStart(err);
  if (auto err = unusable(PushPlatform::Android)) androidMissing_.ReportAtStart(err);
}

}  // namespace kestrova::push
