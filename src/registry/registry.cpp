#include "registry/registry.hpp"

#include "logging/logger.hpp"

#include <boost/stacktrace.hpp>

#include <sstream>

namespace kestrova::registry {

Store& Store::Instance() {
  static Store store;
  return store;
}

void Store::Lock(bool write) {
  if (write) {
    mutex_.lock();
    writeLocked_.store(true, std::memory_order_release);
  } else {
    mutex_.lock_shared();
  }
}

void Store::Unlock(bool write) {
  if (write) {
    writeLocked_.store(false, std::memory_order_release);
    mutex_.unlock();
  } else {
    mutex_.unlock_shared();
  }
}

void Store::assertLocked(bool write) const {
  if (!write || writeLocked_.load(std::memory_order_acquire)) return;
  auto* debug = logging::Logger::Instance().GetWriter("debug");
  if (!debug) return;
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  debug->Write("AssertMutexLocked failed\n" + trace.str());
}

Result<UserInformation> Store::Get(const std::string& userID) const {
  assertLocked(false);
  auto it = userInfo_.find(userID);
  if (it == userInfo_.end()) {
    return {UserInformation{}, KTError::Newf("user information for this ID[{}] does not exist", userID)};
  }
  return {it->second, {}};
}

const SocketPtr& Store::GetSocket(const std::string& socketID) const {
  static const SocketPtr none;
  assertLocked(false);
  auto it = sockets_.find(socketID);
  return it == sockets_.end() ? none : it->second;
}

Result<std::vector<std::string>> Store::GetSocketIDsByUserID(const std::string& userID) const {
  assertLocked(false);
  auto it = userInfo_.find(userID);
  if (it == userInfo_.end()) {
    auto err = Get(userID).err;
    return {{}, err.AddErrorTrace("unable to get socket ID due to failure to get user information")};
  }
  std::vector<std::string> ids;
  for (const auto& [sessionID, session] : it->second.Sessions) {
    for (const auto& [socketID, state] : session.AutoState) ids.push_back(socketID);
  }
  return {std::move(ids), {}};
}

Result<std::vector<std::string>> Store::GetSocketIDsBySessionID(const std::string& userID,
                                                                const std::string& sessionID) const {
  assertLocked(false);
  auto it = userInfo_.find(userID);
  if (it == userInfo_.end()) {
    auto err = Get(userID).err;
    return {{},
            err.AddErrorTrace(
                "unable to get socket ID due to failure to get user information: userID:[{}]", userID)};
  }
  auto session = it->second.Sessions.find(sessionID);
  if (session == it->second.Sessions.end()) {
    return {{},
            KTError::Newf("unable to get socket ID due to failure to get user session information: "
                          "userID:[{}] sessionID:[{}]",
                          userID, sessionID)};
  }
  std::vector<std::string> ids;
  for (const auto& [socketID, state] : session->second.AutoState) ids.push_back(socketID);
  return {std::move(ids), {}};
}

SocketsByOS Store::GetSocketsCategorizedByOS(const std::string& userID) const {
  assertLocked(false);
  SocketsByOS out;
  auto it = userInfo_.find(userID);
  if (it == userInfo_.end()) {
    out.err = Get(userID).err.AddErrorTrace(
        "unable to get socket ID due to failure to get user information");
    return out;
  }
  for (const auto& [sessionID, session] : it->second.Sessions) {
    auto& list = session.DeviceType == "iOS"       ? out.IOS
                 : session.DeviceType == "Android" ? out.Android
                                                   : out.Other;
    for (const auto& [socketID, state] : session.AutoState) list.push_back(socketID);
  }
  return out;
}

Result<std::string> Store::GetStateByUserID(const std::string& userID) const {
  assertLocked(false);
  auto it = userInfo_.find(userID);
  if (it == userInfo_.end()) {
    auto err = Get(userID).err;
    return {"offline",
            err.AddErrorTrace("unable to get connection information due to failure to get user information")};
  }
  const auto& info = it->second;
  // A record that holds only a call (no user id) is not a connected user.
  if (info.UserID.empty()) return {"offline", {}};
  if (!info.ConnectState.empty()) return {info.ConnectState, {}};
  for (const auto& [sessionID, session] : info.Sessions) {
    for (const auto& [socketID, state] : session.AutoState) {
      if (state == "online") return {"online", {}};
    }
  }
  return {"away", {}};
}

void Store::Set(const std::string& userID, UserInformation info) {
  assertLocked(true);
  userInfo_[userID] = std::move(info);
}

UserInformation* Store::Find(const std::string& userID) {
  assertLocked(true);
  auto it = userInfo_.find(userID);
  return it == userInfo_.end() ? nullptr : &it->second;
}

UserInformation& Store::FindOrAdd(const std::string& userID) {
  assertLocked(true);
  return userInfo_[userID];
}

void Store::SetSocket(const std::string& socketID, SocketPtr socket) {
  assertLocked(true);
  sockets_[socketID] = std::move(socket);
}

void Store::deleteUser(const std::string& userID) {
  auto ids = GetSocketIDsByUserID(userID).value;
  DeleteSockets(ids);
  userInfo_.erase(userID);
}

void Store::Delete(const std::string& userID, const std::string& sessionID,
                   const std::string& socketID) {
  assertLocked(true);
  if (userID.empty()) return;
  auto user = userInfo_.find(userID);
  if (user == userInfo_.end()) return;
  auto& sessions = user->second.Sessions;

  if (!sessionID.empty()) {
    auto session = sessions.find(sessionID);
    if (session != sessions.end()) {
      if (!socketID.empty()) {
        DeleteSockets({socketID});
        session->second.AutoState.erase(socketID);
        if (!session->second.AutoState.empty()) return;
      } else {
        DeleteSockets(GetSocketIDsBySessionID(userID, sessionID).value);
      }
      sessions.erase(session);
      if (sessions.empty()) userInfo_.erase(user);
      return;
    }
    // An unknown session of a user who still has others leaves the user be.
    if (!sessions.empty()) return;
  }
  deleteUser(userID);
}

void Store::DeleteSession(const std::string& userID, const std::string& sessionID) {
  Delete(userID, sessionID, "");
}

void Store::DeleteExpiredSession(const std::string& userID) {
  assertLocked(true);
  auto user = userInfo_.find(userID);
  if (user == userInfo_.end()) return;
  // Collect first: removing a session changes the map being walked, and
  // removing the last one removes the user record itself.
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> expired;
  for (const auto& [sessionID, session] : user->second.Sessions) {
    if (session.Expire < now) expired.push_back(sessionID);
  }
  for (const auto& sessionID : expired) DeleteSession(userID, sessionID);
}

void Store::DeleteSockets(const std::vector<std::string>& socketIDs) {
  assertLocked(true);
  for (const auto& id : socketIDs) {
    auto it = sockets_.find(id);
    if (it == sockets_.end()) continue;
    // Only asks the hub to close; its disconnect callback comes later, on
    // another task, and takes the lock itself.
    if (it->second) it->second->Close();
    sockets_.erase(it);
  }
}

void Store::ResetForTest() {
  std::unique_lock lock(mutex_);
  userInfo_.clear();
  sockets_.clear();
}

}  // namespace kestrova::registry
