// The platform deliveries behind push dispatch: APNs for iOS sessions, FCM
// for Android tokens. Start-up hands the real senders to push dispatch; a
// dispatch built without one logs its pushes at debug level and drops them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fanout/notification_targets.hpp"
#include "push/push_parameters.hpp"
#include "support/kt_error.hpp"

namespace kestrova::push {

// Called from push tasks, any number at once: implementations are safe for
// concurrent use. Both return at once after starting their own per-device
// or per-batch work; the error is only for a sender that cannot send at all
// (a client that cannot be built), and is logged by the dispatcher.
enum class PushPlatform { IOS, Android };

class PushSender {
 public:
  virtual ~PushSender() = default;

  // Whether the platform cannot be sent to at all, because its credentials
  // are not configured or cannot be used. A sender that answers true has
  // counted and reported the skipped push itself (devices: how many it
  // would have reached); the dispatcher then sends nothing to the platform.
  // Asked once per push and platform, only for a platform with devices.
  virtual bool SkipsPlatform(PushPlatform platform, std::size_t devices) {
    (void)platform;
    (void)devices;
    return false;
  }

  // One notification per iOS session. senderUserID is for debug logs only.
  virtual KTError SendIOS(const std::string& key, const std::vector<std::string>& locArgs,
                          const std::string& senderUserID,
                          const std::vector<fanout::IOSNotifyTarget>& targets,
                          const SendParameterForPushNotification& params) = 0;

  // FCM tokens in batches. withNotification: a visible notification block
  // (Android 8 and later, except calls); otherwise data only.
  virtual KTError SendAndroid(const std::vector<std::string>& tokens, const std::string& key,
                              const std::vector<std::string>& locArgs, bool withNotification,
                              const SendParameterForPushNotification& params) = 0;
};

// Logs each push at debug level (devices counted, not named: a token
// addresses a phone) and sends nothing.
class LoggingPushSender : public PushSender {
 public:
  KTError SendIOS(const std::string& key, const std::vector<std::string>& locArgs,
                  const std::string& senderUserID,
                  const std::vector<fanout::IOSNotifyTarget>& targets,
                  const SendParameterForPushNotification& params) override;
  KTError SendAndroid(const std::vector<std::string>& tokens, const std::string& key,
                      const std::vector<std::string>& locArgs, bool withNotification,
                      const SendParameterForPushNotification& params) override;
};

}  // namespace kestrova::push
