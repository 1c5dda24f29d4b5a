// The connection registry: which users are connected, through which login
// sessions, on which sockets, in which presence state and in which call.
//
// One reader/writer lock guards everything here. Callers hold it around a
// whole sequence of look-ups and changes, as a ReadView (shared) or a
// WriteView (exclusive), which keeps such sequences atomic. The lock is not
// re-entrant: a task holding a view must not make another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/socket.hpp"
#include "support/record.hpp"

namespace kestrova::registry {

using Time = std::chrono::system_clock::time_point;

// The user's current call; written only by the call set-up and answer code.
struct WebRTCInfo {
  std::string SocketID;      // the socket that takes part in the call
  std::string TargetUserID;  // the other party
  std::string Type;          // "voice", "video", "screen"
  std::string CallState;     // empty while ringing, "calling" once accepted
  std::string From;          // URL of the server where the user's socket arrived

  KT_RECORD(WebRTCInfo, KT_FIELD(SocketID, "SocketID"), KT_FIELD(TargetUserID, "TargetUserID"),
            KT_FIELD(Type, "Type"), KT_FIELD(CallState, "CallState"), KT_FIELD(From, "From"))
};

// The kind of client behind a socket, by its session's DeviceType: exactly
// "iOS", exactly "Android", anything else (browsers and other clients).
enum class DeviceKind : std::uint8_t { Other, IOS, Android };
DeviceKind DeviceKindOf(std::string_view deviceType);

// One login session of a user; it may have several sockets.
struct Session {
  Time Expire{};  // the session's expiry as stored in the database
  // Socket id -> the socket's automatic state ("online" when it
  // authenticated, later whatever the client reports). The keys are the
  // session's sockets.
  std::map<std::string, std::string> AutoState;
  bool Callable = false;         // takes voice and video calls
  bool ScreenShareable = false;  // takes screen shares
  std::string DeviceType;        // "iOS", "Android" or empty; set with SetDeviceType
  std::string DeviceToken;

  KT_RECORD(Session, KT_FIELD(Expire, "Expire"), KT_FIELD(AutoState, "AutoState"),
            KT_FIELD(Callable, "Callable"), KT_FIELD(ScreenShareable, "ScreenShareable"),
            KT_FIELD(DeviceType, "DeviceType"), KT_FIELD(DeviceToken, "DeviceToken"))

  // Not part of the record (and so of no dump): what a fan-out reads on
  // every socket, kept typed beside the texts above.
  //
  // DeviceType, read once when it is set.
  DeviceKind Kind = DeviceKind::Other;
  // The registered sockets among AutoState's ids, in the same order: a walk
  // goes down both maps together instead of looking each id up. An id of
  // AutoState without an entry here has no registered socket. Kept by the
  // WriteView's socket operations.
  std::map<std::string, SocketPtr> Sockets;

  void SetDeviceType(std::string deviceType) {
    DeviceType = std::move(deviceType);
    Kind = DeviceKindOf(DeviceType);
  }
  bool ExpiredAt(Time now) const { return Expire < now; }
};

// The state a user chose, as a fan-out reads it: ConnectState's text read
// once when it is set. Other is a text outside the vocabulary.
enum class ChosenState : std::uint8_t { None, Away, Offline, Busy, Other };
ChosenState ChosenStateOf(std::string_view connectState);

struct UserInformation {
  std::string UserID;
  // The state the user chose ("away", "offline", "busy"); empty for none.
  // Set with SetConnectState.
  std::string ConnectState;
  std::map<std::string, Session> Sessions;  // by login-session id
  WebRTCInfo WebRTC;

  KT_RECORD(UserInformation, KT_FIELD(UserID, "UserID"), KT_FIELD(ConnectState, "ConnectState"),
            KT_FIELD(Sessions, "Sessions"), KT_FIELD(WebRTC, "WebRTC"))

  // ConnectState, typed; not part of the record.
  ChosenState Chosen = ChosenState::None;

  void SetConnectState(std::string connectState) {
    ConnectState = std::move(connectState);
    Chosen = ChosenStateOf(ConnectState);
  }
  // Whether the user's presence reads "offline" (GetStateByUserID): a
  // record that holds only a call, or a user who chose to be offline.
  bool Offline() const { return UserID.empty() || Chosen == ChosenState::Offline; }
};

struct SocketsByOS {
  std::vector<std::string> Other;
  std::vector<std::string> IOS;
  std::vector<std::string> Android;
};

// Calls fn(socketID, socket) for each socket of the session in id order,
// but excludedSocketID; socket is null for an id whose socket is no longer
// registered. fn returns false to stop; so does this, then.
template <class F>
bool ForEachSocketOf(const Session& session, std::string_view excludedSocketID, F&& fn) {
  static const SocketPtr none;
  auto live = session.Sockets.begin();
  const auto end = session.Sockets.end();
  for (const auto& [socketID, state] : session.AutoState) {
    // Both maps are in id order and normally hold the same ids: one
    // comparison per socket, no hashing.
    int order = 1;
    while (live != end && (order = live->first.compare(socketID)) < 0) ++live;
    const SocketPtr& socket = live != end && order == 0 ? live->second : none;
    if (!excludedSocketID.empty() && socketID == excludedSocketID) continue;
    if (!fn(socketID, socket)) return false;
  }
  return true;
}

class ReadView;
class WriteView;

// The registry's data. It is reached only through a ReadView or a
// WriteView, which can only be had by taking the lock: a function that
// needs the lock held takes a view, and the compiler checks that it is.
class Store {
 public:
  // The one process-wide registry, empty at start.
  static Store& Instance();

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // For tests: forget everything (no sockets are closed).
  void ResetForTest();

 private:
  friend class ReadView;
  friend class WriteView;

  mutable std::shared_mutex mutex_;
  std::map<std::string, UserInformation> userInfo_;  // guarded by mutex_
  // For look-ups by id; a fan-out walks each session's own Sockets.
  std::unordered_map<std::string, SocketPtr> sockets_;  // guarded by mutex_
};

// The registry under its lock, shared: look-ups only. Look-ups that find
// nothing give an empty result, never an error, and copy nothing they need
// not. While a view lives, nothing may be logged, written to a file, or
// sent to the database or another server: collect, let the view go, then
// act. Socket::Send is fine (it never waits).
class ReadView {
 public:
  explicit ReadView(const Store& store = Store::Instance());
  ~ReadView();
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

  // The user's record, or null.
  const UserInformation* Find(const std::string& userID) const;
  // The registered socket, or a null pointer.
  const SocketPtr& GetSocket(const std::string& socketID) const;
  std::vector<std::string> GetSocketIDsByUserID(const std::string& userID) const;
  std::vector<std::string> GetSocketIDsBySessionID(const std::string& userID,
                                                   const std::string& sessionID) const;
  // Socket ids split by their session's DeviceType: exactly "iOS", exactly
  // "Android", anything else.
  SocketsByOS GetSocketsCategorizedByOS(const std::string& userID) const;
  // The user's presence on this server: the explicit choice, else "online"
  // when any socket reports "online", else "away"; "offline" when unknown.
  std::string_view GetStateByUserID(const std::string& userID) const;

  // Calls fn(socketID, socket) for each socket of the user's sessions in
  // order, but excludedSocketID; socket is null for an id whose socket is
  // no longer registered. fn returns false to stop.
  template <class F>
  void ForEachSocket(const std::string& userID, const std::string& excludedSocketID, F&& fn) const {
    const auto* user = Find(userID);
    if (!user) return;
    for (const auto& [sessionID, session] : user->Sessions) {
      if (!ForEachSocketOf(session, excludedSocketID, fn)) return;
    }
  }

  // Calls fn(kind, socketID, socket) for each socket of the user's
  // sessions, kind by the session's DeviceType (GetSocketsCategorizedByOS
  // without the lists); socket is null for an id whose socket is no longer
  // registered.
  template <class F>
  void ForEachSocketByOS(const std::string& userID, F&& fn) const {
    const auto* user = Find(userID);
    if (!user) return;
    for (const auto& [sessionID, session] : user->Sessions) {
      ForEachSocketOf(session, {}, [&](const std::string& socketID, const SocketPtr& socket) {
        fn(session.Kind, socketID, socket);
        return true;
      });
    }
  }

  const std::map<std::string, UserInformation>& GetAll() const { return store_->userInfo_; }
  const std::unordered_map<std::string, SocketPtr>& GetAllSockets() const {
    return store_->sockets_;
  }
  std::size_t GetSocketCount() const { return store_->sockets_.size(); }

 protected:
  struct Exclusive {};
  ReadView(Store& store, Exclusive);
  Store* store_;

 private:
  bool exclusive_ = false;
};

// The registry under its lock, exclusive: look-ups and changes.
class WriteView : public ReadView {
 public:
  explicit WriteView(Store& store = Store::Instance());

  using ReadView::Find;
  // The user's record to change in place, or null: a user with thousands
  // of sessions is not copied for each change.
  UserInformation* Find(const std::string& userID);
  UserInformation& FindOrAdd(const std::string& userID);
  // Lists a socket under a session of the user, both made as needed, with
  // its automatic state, and registers it. Returns the session.
  Session& AddSocket(const std::string& userID, const std::string& sessionID,
                     const std::string& socketID, SocketPtr socket,
                     std::string autoState = "online");
  // Registers a socket (a null one stands for a connection that is gone)
  // under its id, and beside it in the session that lists the id, if any.
  void SetSocket(const std::string& socketID, SocketPtr socket);
  // Removes a socket, a session or a whole user, closing the sockets that go
  // with it; a session without sockets and a user without sessions go too.
  void Delete(const std::string& userID, const std::string& sessionID, const std::string& socketID);
  void DeleteSession(const std::string& userID, const std::string& sessionID);
  // Removes every session of the user whose expiry has passed.
  void DeleteExpiredSession(const std::string& userID);
  // Asks each registered socket to close and forgets it; unknown ids are skipped.
  void DeleteSockets(const std::vector<std::string>& socketIDs);

 private:
  void deleteUser(const std::string& userID);
  // The session that lists the socket: by the socket's own keys, else by
  // a search of every session (a socket registered outside AddSocket).
  Session* sessionListing(const std::string& socketID, const SocketPtr& socket);
  // Closes and forgets one registered socket of the session (null: find it).
  void unregister(const std::string& socketID, Session* session);
};

}  // namespace kestrova::registry
