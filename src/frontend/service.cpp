#include "frontend/service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "config/config.hpp"
#include "db/db.hpp"
#include "frontend/self_notification.hpp"
#include "handling/endpoint.hpp"
#include "handling/reply.hpp"
#include "handling/requests.hpp"
#include "handling/sessions.hpp"
#include "registry/registry.hpp"

namespace kestrova::frontend {

using namespace handling;

namespace json = support::json;
using handling::CreateNGResponse;
using handling::CreateNGResponseWithLog;
using handling::CreateOKResponse;

namespace {

struct ModifyConnectParameter {
  std::string SessionID;
  std::string ConnectState;
  KT_RECORD(ModifyConnectParameter, KT_FIELD(SessionID, "session_id"),
            KT_FIELD(ConnectState, "connect_state"))
};

constexpr RouteName statusCheck{"/status_check", "onReceiveStatusCheck"};
constexpr RouteName communicationCheck = CommunicationCheckRoute;
constexpr RouteName storeCheck{"/store_check", "onReceiveStoreCheck"};
constexpr RouteName getConnectState = GetConnectStateRoute;
constexpr RouteName modifyConnect{"/request_modify_connect", "onReceiveModifyConnect"};
constexpr RouteName contactApprovalMyself = ContactApprovalMyselfRoute;
constexpr RouteName memberApprovalMyself = MemberApprovalMyselfRoute;
constexpr RouteName messageReadMyself = MessageReadMyselfRoute;
constexpr RouteName roomInviteMyself = RoomInviteMyselfRoute;

std::string adminErrorNumber(const std::string& field) {
  if (field == "rs_error_db_faild") return "-1000001";
  if (field == "rs_error_param_faild") return "-10002";
  if (field == "rs_error_session_unknown") return "-10008";
  return field;
}

void onReceiveStatusCheck(const HttpRequest& req, HttpResponse& res) {
  const std::string path(statusCheck.path);
  logging::Infof(statusCheck.name, "----- action type: {} -----", path);
  auto cookie = SessionCookie(req);
  if (!cookie) logging::Info(path, NoCookieError);
  std::string sessionID = cookie.value_or("");
  auto admin = db::FetchSessionForAdministrator(sessionID);
  if (admin.err) {
    logging::Errorf(path, admin.err, "session data is invalid: sessionID:[{}] userID:[{}]",
                    sessionID, admin.value.UserID);
    res.JSON(200, json::object{{"result", "ng"},
                               {"error_no", adminErrorNumber(admin.value.ErrorField)}});
    return;
  }
  std::size_t count = registry::ReadView().GetSocketCount();
  json::object out{{"count", fmt::format("{}", count)}, {"result", "ok"}};
  const auto& root = config::Get();
  if (root.Node && root.Node->Proxy) {
    out["proxy_host"] = root.Node->Proxy->Host;
    out["proxy_port"] = fmt::format("{}", root.Node->Proxy->Port.Value);
  }
  res.JSON(200, out);
}

void onReceiveCommunicationCheck(const HttpRequest&, HttpResponse& res) {
  const std::string path(communicationCheck.path);
  logging::Infof(communicationCheck.name, "----- action type:  {} -----", path);
  auto version = db::FetchDBVersion();
  if (version.err) {
    res.JSON(200, CreateNGResponseWithLog(version.err, std::nullopt, path, "DB access failed"));
    return;
  }
  std::size_t count = registry::ReadView().GetSocketCount();
  res.JSON(200, json::object{{"count", static_cast<std::int64_t>(count)},
                             {"db_version", version.value},
                             {"version", ServerVersion},
                             {"result", "ok"}});
}

void onReceiveStoreCheck(const HttpRequest&, HttpResponse& res) {
  registry::ReadView view;
  json::object sockets;
  for (const auto& [id, socket] : view.GetAllSockets()) {
    if (!socket) {
      sockets[id] = json::object{{"error", "WebSocket instance is nil"}};
      continue;
    }
    json::object info;
    for (const char* key : {"socketId", "userId", "session_id"}) {
      if (auto v = socket->Get(key); !v.empty()) info[key] = v;
    }
    json::object entry{{"open", !socket->IsClosed()}, {"info", info}};
    auto socketID = socket->Get("socketId");
    if (socketID.empty()) {
      entry["error"] = "unable to get socketID";
    } else if (socketID != id) {
      entry["error"] = fmt::format("key and ID do not match: key:[{}] id:[{}]", id, socketID);
    }
    sockets[id] = std::move(entry);
  }
  json::object users;
  for (const auto& [id, info] : view.GetAll()) users[id] = support::RecordToJson(info);
  res.JSON(200, json::object{
                    {"user", std::move(users)}, {"sockets", std::move(sockets)}, {"result", "ok"}});
}

void onReceiveGetConnectState(const HttpRequest& req, HttpResponse& res) {
  const std::string path(getConnectState.path);
  logging::Infof(getConnectState.name, "----- action type:  {} -----", path);
  handling::GetConnectStateRequestParameter params;
  if (auto err = BindRequestParameter(req, params)) {
    AnswerBindingFailure(res, err, path);
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
  auto session = handling::FetchSession(params.SessionID);
  if (session.err) {
    logging::Errorf(path, session.err, "failed to fetch session information: sessionID:[{}]",
                    params.SessionID);
    res.JSON(200, json::object{{"result", "ng"},
                               {"error", session.err.Error()},
                               {"error_no", "rs_error_session_unknown"}});
    return;
  }
  json::object states;
  {
    registry::ReadView view;
    for (const auto& id : params.UserIDs.List()) {
      if (states.contains(id) || !view.Find(id)) continue;
      states[id] = view.GetStateByUserID(id);
    }
  }
  res.JSON(200, json::object{{"connect_state", std::move(states)}, {"result", "ok"}});
}

// State changes are applied per login session by one task at a time, in
// arrival order, so that the last change sent is the one that sticks. The
// changes that arrive while a look-up runs wait for the next one; only the
// last of them matters, so a client that repeats itself (or a flood) cannot
// pile up database work. While changes keep coming, a session's look-ups
// start at most once per modifyLookupInterval, so one busy session costs
// the database a bounded number of queries however fast it sends; a change
// lands at most that much later than it would have.
constexpr std::chrono::milliseconds modifyLookupInterval{5};

struct ModifyQueues {
  std::mutex mutex;
  // Session id to the state that waits for the next look-up (none when
  // nothing waits). A session is present while its task runs.
  std::unordered_map<std::string, std::optional<std::string>> bySession;
};

ModifyQueues& modifyQueues() {
  static ModifyQueues queues;
  return queues;
}

void applyModifyConnect(const std::string& sessionID, const std::string& connectState,
                        const std::string& path) {
  auto session = handling::FetchSession(sessionID);
  if (session.err) {
    logging::Errorf(path, session.err, "failed to fetch session information: sessionID:[{}]",
                    sessionID);
    return;
  }
  registry::WriteView view;
  view.FindOrAdd(session.value.UserID).SetConnectState(connectState);
}

void drainModifyQueue(const std::string& sessionID, const std::string& path) {
  auto& queues = modifyQueues();
  // The changes of one stream share one database connection instead of
  // starting a server process each. It stays with this task only while a
  // change waits for its look-up, never longer than the interval.
  db::ConnectionScope oneConnection;
  std::chrono::steady_clock::time_point lastLookup{};
  for (;;) {
    {
      std::lock_guard lock(queues.mutex);
      auto it = queues.bySession.find(sessionID);
      if (!it->second) {
        queues.bySession.erase(it);
        return;
      }
    }
    // Only this task takes a waiting change, so it is still there after the
    // pause; changes that come meanwhile replace it.
    std::this_thread::sleep_until(lastLookup + modifyLookupInterval);
    // Every change waiting now arrived before the look-up below starts, so
    // one look-up serves them all, and the last of them is the one to keep.
    std::string state;
    {
      std::lock_guard lock(queues.mutex);
      auto& waiting = queues.bySession.find(sessionID)->second;
      state = std::move(*waiting);
      waiting.reset();
    }
    lastLookup = std::chrono::steady_clock::now();
    // A fault in one change must not strand the session's later ones: this
    // task is the only one that drains the queue.
    try {
      applyModifyConnect(sessionID, state, path);
    } catch (const std::exception& e) {
      logging::Error("panic", KTError::New(e.what()), "recovered from a fault in a task");
    }
  }
}

void onReceiveModifyConnect(const services::Services& services, const HttpRequest& req,
                            HttpResponse& res) {
  const std::string path(modifyConnect.path);
  logging::Infof(modifyConnect.name, "----- action type:  {}-----", path);
  auto cookie = SessionCookie(req);
  if (!cookie)
    logging::Infof(path, "failed to get \"chatSid\" from cookie: error:[{}]", NoCookieError);
  ModifyConnectParameter params;
  if (auto err = BindRequestParameter(req, params)) {
    AnswerBindingFailure(res, err, path);
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
  if (cookie && !cookie->empty()) params.SessionID = *cookie;
  std::string sessionID = params.SessionID;
  bool startTask = false;
  {
    auto& queues = modifyQueues();
    std::lock_guard lock(queues.mutex);
    auto [it, fresh] = queues.bySession.try_emplace(sessionID);
    it->second = std::move(params.ConnectState);
    startTask = fresh;
  }
  if (startTask &&
      !services.tasks.TryStart([sessionID, path] { drainModifyQueue(sessionID, path); })) {
    // Nobody will drain this change: take it back so the next request for
    // the session starts a drain of its own.
    auto& queues = modifyQueues();
    std::lock_guard lock(queues.mutex);
    queues.bySession.erase(sessionID);
    AnswerBusy(res);
    return;
  }
  res.JSON(200, CreateOKResponse());
}

// The receiving side of a self notification: the peers' copy of a device's
// report, told to the user's other sockets on this server. The session
// look-up is all the database does, and it comes before the frames: a
// look-up that cannot reach the database is tried again.
template <class Param>
EventHandler acceptSelfNotification(RouteName route, std::string action, std::string notifyKey) {
  return [route, action = std::move(action), notifyKey = std::move(notifyKey)](
             const HttpRequest& req, HttpResponse& res) -> EventWork {
    logging::Infof(route.name, "----- action type:  {} -----", route.path);
    Param params;
    if (auto err = BindRequestParameter(req, params)) {
      AnswerBindingFailure(res, err, route.path);
      return {};
    }
    if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
    std::string value;
    KTError missing;
    if constexpr (requires { params.Id; }) {
      value = params.Id;
      if (value.empty())
        missing = KTError::Newf("\"id\" is required: receive:[{}]", support::PlusV(params));
    } else {
      value = params.ChatID;
      if (value.empty())
        missing = KTError::Newf("\"chat_id\" is required: param:[{}]", support::PlusV(params));
    }
    if (missing) {
      res.JSON(200, CreateNGResponseWithLog(missing, std::nullopt, route.path, ""));
      return {};
    }
    return [socketID = params.SocketID, sessionID = params.SessionID, action, notifyKey,
            value]() -> KTError {
      auto result = SendNotifyMyself(socketID, json::object{{"session_id", sessionID}}, action,
                                     json::object{{notifyKey, value}});
      return WaitForDatabase(result.err) ? result.err : KTError{};
    };
  };
}

}  // namespace

std::vector<HttpRoute> HttpRoutes(const services::Services& services) {
  constexpr auto App = Callers::Application;
  constexpr auto Internal = Face::Internal;
  return {
      {"POST", modifyConnect, RunOnLoop(services::Bind(services, &onReceiveModifyConnect)), App,
       Internal},
      // Presence as this server knows it, asked by the peers.
      {"POST", getConnectState, RunOnTask(&onReceiveGetConnectState), App, Internal},
      // Self notifications: the peers' copies of a device's report.
      {"POST", messageReadMyself,
       AnswerThenProcess(acceptSelfNotification<handling::MessageReadMyselfParameter>(
           messageReadMyself, "notify_message_read_myself", "chat_id")),
       App, Internal},
      {"POST", contactApprovalMyself,
       AnswerThenProcess(acceptSelfNotification<handling::ContactApprovalMySelfParameter>(
           contactApprovalMyself, "notify_contact_approval_myself", "id")),
       App, Internal},
      {"POST", memberApprovalMyself,
       AnswerThenProcess(acceptSelfNotification<handling::MemberApprovalMyselfParameter>(
           memberApprovalMyself, "notify_member_approval_myself", "id")),
       App, Internal},
      {"POST", roomInviteMyself,
       AnswerThenProcess(acceptSelfNotification<handling::RoomInviteMyselfParameter>(
           roomInviteMyself, "notify_room_invite_myself", "id")),
       App, Internal},
      // Service checks.
      {"POST", statusCheck, RunOnTask(&onReceiveStatusCheck), Callers::Browsers, Face::Public},
      {"GET", communicationCheck, RunOnTask(&onReceiveCommunicationCheck), Callers::Anyone,
       Internal},
      {"POST", communicationCheck, RunOnTask(&onReceiveCommunicationCheck), Callers::Anyone,
       Internal},
  };
}

std::vector<HttpRoute> DevRoutes() {
  return {
      {"GET", storeCheck, RunOnLoop(&onReceiveStoreCheck), Callers::Anyone, Face::Internal},
      {"POST", storeCheck, RunOnLoop(&onReceiveStoreCheck), Callers::Anyone, Face::Internal},
  };
}

}  // namespace kestrova::frontend
