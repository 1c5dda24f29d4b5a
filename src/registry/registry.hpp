// The connection registry: which users are connected, through which login
// sessions, on which sockets, in which presence state and in which call.
//
// One reader/writer lock guards everything here, and the registry's own
// operations never take it: callers hold it around a whole sequence of
// look-ups and changes (shared for look-ups only, exclusive as soon as
// anything changes), which keeps such sequences atomic. The lock is not
// re-entrant: a task holding it must not take it again.
#pragma once

#include "registry/socket.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// One login session of a user; it may have several sockets.
struct Session {
  Time Expire{};  // the session's expiry as stored in the database
  // Socket id -> the socket's automatic state ("online" when it
  // authenticated, later whatever the client reports). The keys are the
  // session's sockets.
  std::map<std::string, std::string> AutoState;
  bool Callable = false;         // takes voice and video calls
  bool ScreenShareable = false;  // takes screen shares
  std::string DeviceType;        // "iOS", "Android" or empty
  std::string DeviceToken;

  KT_RECORD(Session, KT_FIELD(Expire, "Expire"), KT_FIELD(AutoState, "AutoState"),
            KT_FIELD(Callable, "Callable"), KT_FIELD(ScreenShareable, "ScreenShareable"),
            KT_FIELD(DeviceType, "DeviceType"), KT_FIELD(DeviceToken, "DeviceToken"))
};

struct UserInformation {
  std::string UserID;
  // The state the user chose ("away", "offline", "busy"); empty for none.
  std::string ConnectState;
  std::map<std::string, Session> Sessions;  // by login-session id
  WebRTCInfo WebRTC;

  KT_RECORD(UserInformation, KT_FIELD(UserID, "UserID"), KT_FIELD(ConnectState, "ConnectState"),
            KT_FIELD(Sessions, "Sessions"), KT_FIELD(WebRTC, "WebRTC"))
};

struct SocketsByOS {
  std::vector<std::string> Other;
  std::vector<std::string> IOS;
  std::vector<std::string> Android;
  KTError err;
};

class Store {
 public:
  // The one process-wide registry, empty at start.
  static Store& Instance();

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Lock control. write: exclusive, else shared.
  void Lock(bool write);
  void Unlock(bool write);

  // Look-ups (shared lock suffices). A returned record is a copy: to change
  // a user, take the write lock, Get, change the copy, Set it back.
  Result<UserInformation> Get(const std::string& userID) const;
  // The registered socket, or a null pointer; the reference is valid while
  // the caller holds the lock.
  const SocketPtr& GetSocket(const std::string& socketID) const;
  Result<std::vector<std::string>> GetSocketIDsByUserID(const std::string& userID) const;
  Result<std::vector<std::string>> GetSocketIDsBySessionID(const std::string& userID,
                                                           const std::string& sessionID) const;
  // Socket ids split by their session's DeviceType: exactly "iOS", exactly
  // "Android", anything else.
  SocketsByOS GetSocketsCategorizedByOS(const std::string& userID) const;
  // The user's presence on this server: the explicit choice, else "online"
  // when any socket reports "online", else "away"; "offline" when unknown.
  Result<std::string> GetStateByUserID(const std::string& userID) const;
  // The maps themselves; valid while the caller holds the lock.
  const std::map<std::string, UserInformation>& GetAll() const { return userInfo_; }
  const std::unordered_map<std::string, SocketPtr>& GetAllSockets() const { return sockets_; }
  std::size_t GetSocketCount() const { return sockets_.size(); }

  // Changes (write lock).
  void Set(const std::string& userID, UserInformation info);
  // The user's record itself, to change in place (write lock): a user with
  // thousands of sessions is not copied for each change. Find gives null
  // for an unknown user; FindOrAdd adds an empty record.
  UserInformation* Find(const std::string& userID);
  UserInformation& FindOrAdd(const std::string& userID);
  void SetSocket(const std::string& socketID, SocketPtr socket);
  // Removes a socket, a session or a whole user, closing the sockets that go
  // with it; a session without sockets and a user without sessions go too.
  void Delete(const std::string& userID, const std::string& sessionID, const std::string& socketID);
  void DeleteSession(const std::string& userID, const std::string& sessionID);
  // Removes every session of the user whose expiry has passed.
  void DeleteExpiredSession(const std::string& userID);
  // Asks each registered socket to close and forgets it; unknown ids are skipped.
  void DeleteSockets(const std::vector<std::string>& socketIDs);

  // For tests: forget everything (no sockets are closed).
  void ResetForTest();

 private:
  // Diagnostic only: with a debug log, a change made without the write lock
  // is reported there with the stack; the caller is never stopped.
  void assertLocked(bool write) const;
  void deleteUser(const std::string& userID);

  mutable std::shared_mutex mutex_;
  // Set while some task holds mutex_ exclusively; read by assertLocked.
  std::atomic<bool> writeLocked_{false};
  std::map<std::string, UserInformation> userInfo_;  // guarded by mutex_
  // Hashed: a fan-out looks up every socket of its users here.
  std::unordered_map<std::string, SocketPtr> sockets_;  // guarded by mutex_
};

// Holds the registry lock for a scope. Release() lets it go early; the
// destructor then does nothing.
class LockGuard {
 public:
  LockGuard(Store& store, bool write) : store_(&store), write_(write) { store_->Lock(write_); }
  ~LockGuard() { Release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  void Release() {
    if (store_) store_->Unlock(write_);
    store_ = nullptr;
  }

 private:
  Store* store_;
  bool write_;
};

class WriteLock : public LockGuard {
 public:
  explicit WriteLock(Store& store = Store::Instance()) : LockGuard(store, true) {}
};

class ReadLock : public LockGuard {
 public:
  explicit ReadLock(Store& store = Store::Instance()) : LockGuard(store, false) {}
};

}  // namespace kestrova::registry
