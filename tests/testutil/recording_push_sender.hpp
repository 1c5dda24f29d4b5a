// A PushSender that keeps every push it is handed and sends nothing: for
// tests that assert which pushes an event requested. A hook may answer a
// push with an error (or a fault) to stand for a platform that fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "push/push_sender.hpp"

namespace kestrova::testutil {

struct RecordedPush {
  enum class Platform { IOS, Android };
  Platform platform = Platform::IOS;
  std::string key;
  std::vector<std::string> locArgs;
  std::string senderUserID;                         // iOS only
  std::vector<fanout::IOSNotifyTarget> iosTargets;  // iOS only
  std::vector<std::string> tokens;                  // Android only
  bool withNotification = false;                    // Android only
  push::SendParameterForPushNotification params;
};

class RecordingPushSender : public push::PushSender {
 public:
  // Answers each push after it was recorded; it may also throw.
  using Hook = std::function<KTError(const RecordedPush&)>;

  explicit RecordingPushSender(Hook hook = {}) : hook_(std::move(hook)) {}

  KTError SendIOS(const std::string& key, const std::vector<std::string>& locArgs,
                  const std::string& senderUserID,
                  const std::vector<fanout::IOSNotifyTarget>& targets,
                  const push::SendParameterForPushNotification& params) override;
  KTError SendAndroid(const std::vector<std::string>& tokens, const std::string& key,
                      const std::vector<std::string>& locArgs, bool withNotification,
                      const push::SendParameterForPushNotification& params) override;

  // The pushes in the order they were handed over.
  std::vector<RecordedPush> Pushes() const;
  std::size_t Count() const;
  // Polls until at least n pushes were recorded; false at the deadline.
  bool WaitForPushes(std::size_t n,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  void Clear();

 private:
  KTError record(RecordedPush push);

  const Hook hook_;
  mutable std::mutex mutex_;  // guards pushes_
  std::vector<RecordedPush> pushes_;
};

}  // namespace kestrova::testutil
