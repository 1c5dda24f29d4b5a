/*
 * Builds call signalling frames, sends them to a user's sockets, and checks or resets call
 * records. ToCallable encodes a frame through EncodeFrame and passes it to the fanout layer with
 * AcceptsCallType as the session filter, while AnswerFrame extends AnswerStatusFrame with the list
 * from IceServers. No state is kept here: callers pass in the registry view they hold, and only
 * ClearCall needs a write view.
 */
#include "calls/call_delivery.hpp"

#include "config/config.hpp"
#include "fanout/delivery.hpp"

namespace kestrova::calls {

// A null socket gives an empty URL.
std::string GetWebSocketRequestURL(const registry::SocketPtr& socket) {
  return socket ? socket->RequestURL() : std::string();
}

bool AcceptsCallType(const registry::Session& session, std::string_view callType) {
  if (callType == "voice" || callType == "video") return session.Callable;
  if (callType == "screen") return session.ScreenShareable;
  return true;
}

KTError ToCallable(const registry::ReadView& view, const std::string& userID,
                   const std::string& exceptSocketID, const json::object& payload,
                   std::string_view callType) {
  // Encoded once, before delivery starts, so a payload that fails to encode reaches no socket.
  auto encoded = EncodeFrame(payload);
  if (encoded.err) {
    return KTError::Newf("failed to parse send parameter: param:[{}] error:[{}]",
                         support::PlusV(payload), encoded.err.Error());
  }
  return fanout::Deliver(
      fanout::OneUser(userID), fanout::Frames::One(std::move(encoded.value), ""),
      {.offline = fanout::Policy::Offline::Reach,
       .expired = fanout::Policy::Expired::Reach,
       .vanished = fanout::Policy::Vanished::StopWithError,
       .excludedSocketID = exceptSocketID,
       .onlySessions =
           [callType](const registry::Session& s) { return AcceptsCallType(s, callType); },
       .callersView = &view});
}

json::array IceServers() {
  json::array out;
  for (const auto& server : config::GetNode().IceServers) {
    json::object entry;
    if (!server.URL.empty()) entry["url"] = server.URL;
    if (!server.Username.empty()) entry["username"] = server.Username;
    if (!server.Credential.empty()) entry["credential"] = server.Credential;
    // A server with all three fields empty still adds an empty object.
    out.emplace_back(std::move(entry));
  }
  return out;
}

json::object AnswerStatusFrame(const std::string& fromUserID, const std::string& answerStatus,
                               const std::string& message) {
  return json::object{{"action", "videoChat_notify_answer"},
                      {"from_user_id", fromUserID},
                      {"answer_status", answerStatus},
                      {"message", message}};
}

json::object AnswerFrame(const std::string& fromUserID, const std::string& answerStatus,
                         const std::string& message, const std::string& errorNo) {
  auto frame = AnswerStatusFrame(fromUserID, answerStatus, message);
  frame["iceServers"] = IceServers();
  if (!errorNo.empty()) frame["error_no"] = errorNo;
  return frame;
}

Result<std::shared_ptr<const std::string>> EncodeFrame(const json::object& frame) {
  return fanout::Payload(frame).Encode();
}

bool InCallWith(const registry::ReadView& view, const std::string& userID,
                const std::string& otherUserID) {
  const auto* user = view.Find(userID);
  // Without the empty check, an empty otherUserID would match a record with no target. Only this
  // user's side is read.
  return user && !otherUserID.empty() && user->WebRTC.TargetUserID == otherUserID;
}

void ClearCall(registry::WriteView& view, const std::string& userID) {
  auto* user = view.Find(userID);
  if (!user) return;
  user->WebRTC = registry::WebRTCInfo{};
  // Tested after the reset; user must not be used once the record is deleted.
  if (user->UserID.empty() && user->Sessions.empty()) view.Delete(userID, "", "");
}

}  // namespace kestrova::calls
