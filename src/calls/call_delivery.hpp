// The pieces every call step shares: the call-capable sockets of a user,
// the origin URL of a socket, the ICE servers handed to call clients, the
// answer frames, and the return of a call record to idle.
#pragma once

#include "registry/registry.hpp"
#include "registry/socket.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kestrova::calls {

namespace json = support::json;

// The URL of this server as the socket's client reached it; a call party's
// origin.
std::string GetWebSocketRequestURL(const registry::SocketPtr& socket);

// A session takes voice and video calls when Callable, screen shares when
// ScreenShareable, and a call of any other type always.
bool AcceptsCallType(const registry::Session& session, std::string_view callType);

// Writes payload to every socket of the user's sessions that take
// callType, except exceptSocketID. A socket the registry no longer holds
// ends it with an error; the sockets after it get nothing. A user the
// registry does not hold has no sockets and no error.
KTError ToCallable(const registry::ReadView& view, const std::string& userID,
                   const std::string& exceptSocketID, const json::object& payload,
                   std::string_view callType);

// node.iceServers as call clients get them, credentials included: objects
// with "url", "username" and "credential", each left out when empty.
json::array IceServers();

// {"action":"videoChat_notify_answer", "from_user_id", "answer_status",
// "message"}: how a device learns that the call was taken, refused or
// ended elsewhere.
json::object AnswerStatusFrame(const std::string& fromUserID, const std::string& answerStatus,
                               const std::string& message = {});
// The answer the caller gets: the above with this server's ICE servers,
// and "error_no" when errorNo is not empty.
json::object AnswerFrame(const std::string& fromUserID, const std::string& answerStatus,
                         const std::string& message, const std::string& errorNo);

// A frame built as a map, encoded with its keys in ascending order.
Result<std::shared_ptr<const std::string>> EncodeFrame(const json::object& frame);

// Whether the user's call record names the other user as its party.
bool InCallWith(const registry::ReadView& view, const std::string& userID, const std::string& otherUserID);

// The user's call record back to idle. A record that held nothing but the
// call (no user ID, no session: a party connected to another server) goes
// with it, so that every user ever called does not stay in memory.
void ClearCall(registry::WriteView& view, const std::string& userID);

}  // namespace kestrova::calls
