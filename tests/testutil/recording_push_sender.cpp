/*
 * Turns each push request into a RecordedPush and appends it to a list that tests read. Both send
 * methods fill in their platform's fields and pass the result to record, which stores it under the
 * mutex and then lets the hook choose the answer. Waiting is done by polling the count.
 */
#include "testutil/recording_push_sender.hpp"

#include <thread>

namespace kestrova::testutil {

KTError RecordingPushSender::SendIOS(const std::string& key,
                                     const std::vector<std::string>& locArgs,
                                     const std::string& senderUserID,
                                     const std::vector<fanout::IOSNotifyTarget>& targets,
                                     const push::SendParameterForPushNotification& params) {
  RecordedPush push;
  push.platform = RecordedPush::Platform::IOS;
  push.key = key;
  push.locArgs = locArgs;
  push.senderUserID = senderUserID;
  push.iosTargets = targets;
  push.params = params;
  return record(std::move(push));
}

KTError RecordingPushSender::SendAndroid(const std::vector<std::string>& tokens,
                                         const std::string& key,
                                         const std::vector<std::string>& locArgs,
                                         bool withNotification,
                                         const push::SendParameterForPushNotification& params) {
  RecordedPush push;
  push.platform = RecordedPush::Platform::Android;
  push.key = key;
  push.locArgs = locArgs;
  push.tokens = tokens;
  push.withNotification = withNotification;
  push.params = params;
  return record(std::move(push));
}

KTError RecordingPushSender::record(RecordedPush push) {
  {
    std::lock_guard lock(mutex_);
    // Copied rather than moved, because the hook still needs the push.
    pushes_.push_back(push);
  }
  // Runs after the lock is released, so a hook may itself call Count or Pushes without deadlock.
  // With no hook the answer is a default KTError.
  if (hook_) return hook_(push);
  return {};
}

std::vector<RecordedPush> RecordingPushSender::Pushes() const {
  std::lock_guard lock(mutex_);
  return pushes_;
}

std::size_t RecordingPushSender::Count() const {
  std::lock_guard lock(mutex_);
  return pushes_.size();
}

bool RecordingPushSender::WaitForPushes(std::size_t n, std::chrono::milliseconds deadline) const {
  auto until = std::chrono::steady_clock::now() + deadline;
  // A push counts before its hook has answered, so true does not mean that SendIOS or SendAndroid
  // has returned.
  while (Count() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RecordingPushSender::Clear() {
  std::lock_guard lock(mutex_);
  pushes_.clear();
}

}  // namespace kestrova::testutil
