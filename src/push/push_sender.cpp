#include "push/push_sender.hpp"

#include "logging/log.hpp"

#include <mutex>

namespace kestrova::push {

namespace {

struct Installed {
  std::mutex mutex;  // guards sender; held only to copy or replace the pointer
  std::shared_ptr<PushSender> sender = std::make_shared<LoggingPushSender>();
};

Installed& installed() {
  static auto* state = new Installed();  // never destroyed: push tasks may outlive main
  return *state;
}

}  // namespace

void SetPushSender(std::shared_ptr<PushSender> sender) {
  if (!sender) sender = std::make_shared<LoggingPushSender>();
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  state.sender.swap(sender);
  // The previous sender is released after the lock, outside it.
}

std::shared_ptr<PushSender> GetPushSender() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  return state.sender;
}

KTError LoggingPushSender::SendIOS(const std::string& key, const std::vector<std::string>& locArgs,
                                   const std::string& senderUserID,
                                   const std::vector<fanout::IOSNotifyTarget>& targets,
                                   const SendParameterForPushNotification& params) {
  if (logging::DebugEnabled()) {
    logging::Debugf("push notification to iOS not sent (no sender installed): key:[{}] locArgs:[{}] "
                    "senderUserID:[{}] devices:[{}] params:[{}]",
                    key, support::PlusV(locArgs), senderUserID, targets.size(), support::PlusV(params));
  }
  return {};
}

KTError LoggingPushSender::SendAndroid(const std::vector<std::string>& tokens, const std::string& key,
                                       const std::vector<std::string>& locArgs, bool withNotification,
                                       const SendParameterForPushNotification& params) {
  if (logging::DebugEnabled()) {
    logging::Debugf("push notification to Android not sent (no sender installed): key:[{}] locArgs:[{}] "
                    "withNotification:[{}] devices:[{}] params:[{}]",
                    key, support::PlusV(locArgs), withNotification, tokens.size(), support::PlusV(params));
  }
  return {};
}

}  // namespace kestrova::push
