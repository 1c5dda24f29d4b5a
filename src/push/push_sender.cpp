/*
 * Stands in for a real sender by writing a debug line for each push and dropping it. Both methods
 * report success, so a caller cannot tell from the result that nothing was sent.
 */
#include "push/push_sender.hpp"

#include "logging/log.hpp"

namespace kestrova::push {

KTError LoggingPushSender::SendIOS(const std::string& key, const std::vector<std::string>& locArgs,
                                   const std::string& senderUserID,
                                   const std::vector<fanout::IOSNotifyTarget>& targets,
                                   const SendParameterForPushNotification& params) {
  // Checked first so that the arguments are not turned into text for a line that would not be
  // written.
  if (logging::DebugEnabled()) {
    logging::Debugf(
        "push notification to iOS not sent (no sender installed): key:[{}] locArgs:[{}] "
        "senderUserID:[{}] devices:[{}] params:[{}]",
        key, support::PlusV(locArgs), senderUserID, targets.size(), support::PlusV(params));
  }
  return {};
}

KTError LoggingPushSender::SendAndroid(const std::vector<std::string>& tokens,
                                       const std::string& key,
                                       const std::vector<std::string>& locArgs,
                                       bool withNotification,
                                       const SendParameterForPushNotification& params) {
  // As for iOS, only the number of devices goes into the line; withNotification is logged but
  // changes nothing else here.
  if (logging::DebugEnabled()) {
    logging::Debugf(
        "push notification to Android not sent (no sender installed): key:[{}] locArgs:[{}] "
        "withNotification:[{}] devices:[{}] params:[{}]",
        key, support::PlusV(locArgs), withNotification, tokens.size(), support::PlusV(params));
  }
  return {};
}

}  // namespace kestrova::push
