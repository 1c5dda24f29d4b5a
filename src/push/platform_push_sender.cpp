#include "push/platform_push_sender.hpp"

#include "config/args.hpp"
#include "config/config.hpp"
#include "outbound/client.hpp"

namespace kestrova::push {

PlatformPushSender::PlatformPushSender(PlatformPushOptions options)
    : options_(std::move(options)), fcmTokens_(std::make_shared<FcmAccessTokens>(options_.clock)) {}

Result<std::shared_ptr<ApnsClient>> PlatformPushSender::getAPNsClient() {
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

Result<std::shared_ptr<FcmClient>> PlatformPushSender::getFCMClient() {
  auto android = config::GetNode().Android.value_or(config::ConfigAndroid{});
  auto [credential, err] = LoadServiceAccountCredential(android.Credentials);
  if (err) return {nullptr, KTError::Newf("failed to get Firebase App: error:[{}]", err.Error())};
  if (credential.ProjectID.empty()) {
    return {nullptr, KTError::Newf("failed to get FCM client: error:[{}]",
                                   "the service-account credential names no \"project_id\"")};
  }
  std::call_once(fcmOnce_, [this] {
    auto http = options_.http;
    http.transport = outbound::DefaultTransport();
    fcmHttp_ = std::make_shared<Http2Client>("FCM", std::move(http));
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
  return sendPushNotificationsToIOS([this] { return getAPNsClient(); }, key, locArgs, senderUserID,
                                    targets, params);
}

KTError PlatformPushSender::SendAndroid(const std::vector<std::string>& tokens,
                                        const std::string& key,
                                        const std::vector<std::string>& locArgs,
                                        bool withNotification,
                                        const SendParameterForPushNotification& params) {
  return sendPushNotificationsToAndroid([this] { return getFCMClient(); }, tokens, key, locArgs,
                                        withNotification, params);
}

}  // namespace kestrova::push
