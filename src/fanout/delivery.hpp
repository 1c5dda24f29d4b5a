// Delivery to open sockets: the last step of every notification. A payload
// is encoded once into shared bytes and the same pointer is queued on every
// socket of the users concerned; nothing waits for the network.
//
// The four operations differ in task, lock and the treatment of a vanished
// socket:
//   sendNotify                   own task; write lock for the expiry sweep,
//                                then read lock for the writes; skips
//                                offline users.
//   SendNotifyWithoutSpecifiedId synchronous; write lock, its own or the
//                                caller's; skips one socket; ignores presence.
//   ToUser                       synchronous; read lock; skips one socket;
//                                stops at the first vanished socket.
//   ToUsers                      synchronous; under the caller's write
//                                view; skips offline users.
// All of them walk a user's sockets with the registry's ForEachSocket.
#pragma once

#include "registry/registry.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::fanout {

// A notification payload: either a map (keys encoded in ascending order,
// its "action" text tags the log lines about vanished sockets) or a record
// (fields in declaration order, no tag). A Payload only refers to the
// caller's record, so it lives no longer than the call it is passed to.
class Payload {
 public:
  Payload(const support::json::object& map);  // NOLINT: a map is a payload

  template <support::Record R>
  Payload(const R& rec)  // NOLINT: so is a record
      : value_(support::RecordToJson(rec)),
        isMap_(false),
        plusV_([&rec] { return support::PlusV(rec); }) {}

  // The frame's bytes, or the encoder's error (a value JSON cannot hold).
  Result<std::shared_ptr<const std::string>> Encode() const;

  // The "action" text of a map payload; empty for a record.
  std::string ActionTag() const;
  // The payload in %+v form, for the debug dump and error texts.
  std::string PlusV() const;

 private:
  support::json::value value_;
  bool isMap_ = true;
  std::function<std::string()> plusV_;
};

// Sockets listed in a user's sessions that are no longer registered. They
// are noted while the registry lock is held and logged once it is let go.
struct VanishedSockets {
  std::string tag;  // the payload's action, naming the log lines
  std::vector<std::string> ids;
  // One error line per socket.
  void Log() const;
};

// Encodes now, delivers on a task of its own and returns at once. The
// returned error is only an encoding failure; nothing is sent then.
KTError sendNotify(const std::vector<std::string>& userIDs, const Payload& payload);

// Every socket of one user except excludedSocketID, synchronously, after
// removing the user's expired sessions. The first form takes the write
// lock itself; the second runs under the caller's, and leaves the sockets
// it found gone in vanished for the caller to log after letting it go
// (and writes no debug line, which the caller may write before locking).
KTError SendNotifyWithoutSpecifiedId(const std::string& userID, const std::string& excludedSocketID,
                                     const Payload& payload);
KTError SendNotifyWithoutSpecifiedId(registry::WriteView& view, const std::string& userID,
                                     const std::string& excludedSocketID, const Payload& payload,
                                     VanishedSockets& vanished);

// Every socket of one user except excludedSocketID, under the read lock;
// the caller must hold no registry lock. A vanished socket ends it with an
// error.
KTError ToUser(const std::string& userID, const std::string& excludedSocketID, const Payload& payload);

// Like sendNotify but synchronous, under the caller's write lock; vanished
// as above.
KTError ToUsers(registry::WriteView& view, const std::vector<std::string>& userIDs, const Payload& payload,
                VanishedSockets& vanished);

}  // namespace kestrova::fanout
