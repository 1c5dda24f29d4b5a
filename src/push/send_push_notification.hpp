// The one entry point of mobile push: every notifier hands its key,
// arguments, devices and context here, and the platforms get them on a
// background task. Only the server that federation names sends pushes; on
// the others the call does nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fanout/notification_targets.hpp"
#include "push/push_parameters.hpp"
#include "push/push_sender.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::push {

// Push dispatch as the notifiers reach it: the pool the sending runs on and
// the platforms' sender (by default one that logs and drops).
class Dispatcher {
 public:
  explicit Dispatcher(tasks::TaskPool& pool,
                      std::shared_ptr<PushSender> sender = std::make_shared<LoggingPushSender>())
      : pool_(pool), sender_(sender ? std::move(sender) : std::make_shared<LoggingPushSender>()) {}

  PushSender& Sender() const { return *sender_; }

  // Returns at once; the sending runs as a task of the pool, so a push
  // never holds up its caller. When the pool's queue is full the push is
  // dropped and logged. Failures are logged, never reported back: an iOS
  // failure does not stop Android. senderUserID only reaches debug logs.
  void Send(std::string key, std::vector<std::string> locArgs, std::string senderUserID,
            fanout::NotifyTargets targets, SendParameterForPushNotification params) const;

 private:
  tasks::TaskPool& pool_;
  std::shared_ptr<PushSender> sender_;  // shared with the pushes under way
};

namespace detail {

// The task's work, on the calling thread, through the given sender.
void dispatchPushNotification(PushSender& sender, const std::string& key,
                              const std::vector<std::string>& locArgs,
                              const std::string& senderUserID, const fanout::NotifyTargets& targets,
                              const SendParameterForPushNotification& params);

}  // namespace detail

}  // namespace kestrova::push
