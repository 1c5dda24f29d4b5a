/*
 * Keeps the process-wide record of users, their sessions and their sockets, reached through views
 * that hold the store's lock for as long as they live: shared for a ReadView, exclusive for a
 * WriteView. A socket id is listed with its state in its session's AutoState, while the socket
 * pointer sits both in the session's Sockets and in a store-wide map. The write methods update the
 * two pointer maps together. Removal goes through unregister, which closes the socket and drops
 * its pointers; Delete then clears away the listing, the emptied session and the emptied user.
 */
#include "registry/registry.hpp"

namespace kestrova::registry {

Store& Store::Instance() {
  static Store store;
  return store;
}

void Store::ResetForTest() {
  // Takes the lock itself, so the calling thread must not hold a view. Sockets are dropped without
  // a call to Close.
  std::unique_lock lock(mutex_);
  userInfo_.clear();
  sockets_.clear();
}

ReadView::ReadView(const Store& store) : store_(const_cast<Store*>(&store)) {
  // Waits while a WriteView exists. Pointers and references obtained through the view are
  // protected only until it is destroyed, and a thread holding a WriteView must not open another
  // view, or it deadlocks.
  store_->mutex_.lock_shared();
}

ReadView::ReadView(Store& store, Exclusive) : store_(&store), exclusive_(true) {
  store_->mutex_.lock();
}

ReadView::~ReadView() {
  // The unlock has to match the kind of lock the constructor took.
  if (exclusive_) {
    store_->mutex_.unlock();
  } else {
    store_->mutex_.unlock_shared();
  }
}

const UserInformation* ReadView::Find(const std::string& userID) const {
  auto it = store_->userInfo_.find(userID);
  return it == store_->userInfo_.end() ? nullptr : &it->second;
}

const SocketPtr& ReadView::GetSocket(const std::string& socketID) const {
  // Gives an unknown id something to return by reference. A null result can also mean an id that
  // was registered without a socket.
  static const SocketPtr none;
  auto it = store_->sockets_.find(socketID);
  return it == store_->sockets_.end() ? none : it->second;
}

std::vector<std::string> ReadView::GetSocketIDsByUserID(const std::string& userID) const {
  std::vector<std::string> ids;
  if (const auto* user = Find(userID)) {
    for (const auto& [sessionID, session] : user->Sessions) {
      // Walks AutoState rather than Sockets, so ids listed without a socket pointer are included.
      for (const auto& [socketID, state] : session.AutoState) ids.push_back(socketID);
    }
  }
  return ids;
}

std::vector<std::string> ReadView::GetSocketIDsBySessionID(const std::string& userID,
                                                           const std::string& sessionID) const {
  std::vector<std::string> ids;
  const auto* user = Find(userID);
  if (!user) return ids;
  auto session = user->Sessions.find(sessionID);
  if (session == user->Sessions.end()) return ids;
  for (const auto& [socketID, state] : session->second.AutoState) ids.push_back(socketID);
  return ids;
}

DeviceKind DeviceKindOf(std::string_view deviceType) {
  // The match is exact and case-sensitive: "ios" gives Other.
  if (deviceType == "iOS") return DeviceKind::IOS;
  if (deviceType == "Android") return DeviceKind::Android;
  return DeviceKind::Other;
}

ChosenState ChosenStateOf(std::string_view connectState) {
  // An empty string means no state was chosen, while an unrecognised one such as "online" gives
  // Other.
  if (connectState.empty()) return ChosenState::None;
  if (connectState == "away") return ChosenState::Away;
  if (connectState == "offline") return ChosenState::Offline;
  if (connectState == "busy") return ChosenState::Busy;
  return ChosenState::Other;
}

SocketsByOS ReadView::GetSocketsCategorizedByOS(const std::string& userID) const {
  SocketsByOS out;
  ForEachSocketByOS(userID, [&](DeviceKind kind, const std::string& socketID, const SocketPtr&) {
    auto& list = kind == DeviceKind::IOS       ? out.IOS
                 : kind == DeviceKind::Android ? out.Android
                                               : out.Other;
    list.push_back(socketID);
  });
  return out;
}

std::string_view ReadView::GetStateByUserID(const std::string& userID) const {
  const auto* info = Find(userID);
  // A record that holds only a call (no user id) is not a connected user.
  if (!info || info->UserID.empty()) return "offline";
  // A chosen state outranks the sockets: "busy" is returned even if one of them is "online". It is
  // a view into the record, so copy it if it must outlive the lock.
  if (!info->ConnectState.empty()) return info->ConnectState;
  for (const auto& [sessionID, session] : info->Sessions) {
    for (const auto& [socketID, state] : session.AutoState) {
      // One online socket is enough: "away" and "online" together give "online". A user without
      // sockets falls through to "away".
      if (state == "online") return "online";
    }
  }
  return "away";
}

WriteView::WriteView(Store& store) : ReadView(store, Exclusive{}) {}

UserInformation* WriteView::Find(const std::string& userID) {
  auto it = store_->userInfo_.find(userID);
  return it == store_->userInfo_.end() ? nullptr : &it->second;
}

UserInformation& WriteView::FindOrAdd(const std::string& userID) {
  // Creates a default record when there is none. Until the caller fills in UserID,
  // GetStateByUserID reports that user as offline.
  return store_->userInfo_[userID];
}

Session& WriteView::AddSocket(const std::string& userID, const std::string& sessionID,
                              const std::string& socketID, SocketPtr socket,
                              std::string autoState) {
  auto& session = FindOrAdd(userID).Sessions[sessionID];
  session.AutoState[socketID] = std::move(autoState);
  // A null socket leaves the id listed in AutoState and mapped to null store-wide, but the
  // session's Sockets holds no entry for it.
  if (socket) {
    session.Sockets[socketID] = socket;
  } else {
    session.Sockets.erase(socketID);
  }
  // Moved last, because the session's copy and the null test above still need the pointer.
  store_->sockets_[socketID] = std::move(socket);
  return session;
}

void WriteView::SetSocket(const std::string& socketID, SocketPtr socket) {
  // Runs before the move below, since the lookup reads the socket's own attributes. An id that no
  // session lists changes only the store-wide map.
  if (auto* session = sessionListing(socketID, socket)) {
    if (socket) {
      session->Sockets[socketID] = socket;
    } else {
      session->Sockets.erase(socketID);
    }
  }
  store_->sockets_[socketID] = std::move(socket);
}

Session* WriteView::sessionListing(const std::string& socketID, const SocketPtr& socket) {
  auto& users = store_->userInfo_;
  // The short way: the socket's own attributes name its user and session, and AutoState must
  // confirm the listing before it is trusted.
  if (socket) {
    auto user = users.find(socket->Get("userId"));
    if (user != users.end()) {
      auto session = user->second.Sessions.find(socket->Get("session_id"));
      if (session != user->second.Sessions.end() && session->second.AutoState.contains(socketID)) {
        return &session->second;
      }
    }
  }
  // Without a socket, or when its attributes do not lead to a listing, all sessions are searched,
  // which costs time in proportion to their number.
  for (auto& [userID, user] : users) {
    for (auto& [sessionID, session] : user.Sessions) {
      if (session.AutoState.contains(socketID)) return &session;
    }
  }
  return nullptr;
}

void WriteView::unregister(const std::string& socketID, Session* session) {
  // AutoState is left alone on purpose: Delete and deleteUser call this while walking it, and
  // erasing the current entry would break their loops.
  auto it = store_->sockets_.find(socketID);
  if (it == store_->sockets_.end()) {
    if (session) session->Sockets.erase(socketID);
    return;
  }
  // Must come before the erase below, which invalidates the iterator whose socket is used for the
  // lookup.
  if (!session) session = sessionListing(socketID, it->second);
  // Only asks the hub to close; its disconnect callback comes later, on
  // another task, and takes the lock itself.
  if (it->second) it->second->Close();
  store_->sockets_.erase(it);
  if (session) session->Sockets.erase(socketID);
}

void WriteView::deleteUser(const std::string& userID) {
  if (auto* user = Find(userID)) {
    for (auto& [sessionID, session] : user->Sessions) {
      for (const auto& [socketID, state] : session.AutoState) unregister(socketID, &session);
    }
  }
  // Erased last, because the loop above walks the sessions inside this record.
  store_->userInfo_.erase(userID);
}

void WriteView::Delete(const std::string& userID, const std::string& sessionID,
                       const std::string& socketID) {
  if (userID.empty()) return;
  auto& users = store_->userInfo_;
  auto user = users.find(userID);
  if (user == users.end()) return;
  auto& sessions = user->second.Sessions;

  // The ids given set the scope: all three remove one socket, an empty socketID removes the
  // session, and an empty sessionID removes the user.
  if (!sessionID.empty()) {
    auto session = sessions.find(sessionID);
    if (session != sessions.end()) {
      auto& s = session->second;
      if (!socketID.empty()) {
        unregister(socketID, &s);
        s.AutoState.erase(socketID);
        // With sockets a and b, deleting a stops here; deleting b then empties the session, which
        // is erased, and the user goes too if it was the last session.
        if (!s.AutoState.empty()) return;
      } else {
        for (const auto& [id, state] : s.AutoState) unregister(id, &s);
      }
      sessions.erase(session);
      if (sessions.empty()) users.erase(user);
      return;
    }
    // An unknown session of a user who still has others leaves the user be.
    if (!sessions.empty()) return;
  }
  deleteUser(userID);
}

void WriteView::DeleteSession(const std::string& userID, const std::string& sessionID) {
  // An empty sessionID reaches Delete's whole-user case, so it removes the user and not just a
  // session.
  Delete(userID, sessionID, "");
}

void WriteView::DeleteExpiredSession(const std::string& userID) {
  const auto* user = Find(userID);
  if (!user) return;
  // Collect first: removing a session changes the map being walked, and
  // removing the last one removes the user record itself.
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> expired;
  for (const auto& [sessionID, session] : user->Sessions) {
    // A session whose Expire equals now is not yet expired.
    if (session.Expire < now) expired.push_back(sessionID);
  }
  for (const auto& sessionID : expired) DeleteSession(userID, sessionID);
}

void WriteView::DeleteSockets(const std::vector<std::string>& socketIDs) {
  // Passing no session makes unregister look it up. The ids stay listed in AutoState, so lookups
  // by user or session still return them.
  for (const auto& id : socketIDs) unregister(id, nullptr);
}

}  // namespace kestrova::registry
