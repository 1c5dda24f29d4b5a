// Delivery to open sockets: the last step of every notification. A frame is
// encoded once into shared bytes and the same pointer is queued on every
// socket of the users concerned; nothing waits for the network. Deliver is
// the one walk of the registry for that, run on the caller's task; what the
// notifications differ in is its Policy.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "registry/registry.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::fanout {

using Frame = std::shared_ptr<const std::string>;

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
  Result<Frame> Encode() const;

  // The "action" text of a map payload; empty for a record.
  std::string ActionTag() const;
  // The payload in %+v form, for the debug dump and error texts.
  std::string PlusV() const;

 private:
  support::json::value value_;
  bool isMap_ = true;
  std::function<std::string()> plusV_;
};

// What a delivery writes: one frame for every socket, or one per device kind
// (browsers and other clients, the iOS app, the Android app), each encoded
// once. The tag names the log lines about vanished sockets.
class Frames {
 public:
  static Frames One(Frame frame, std::string tag);
  static Frames PerDevice(Frame browser, Frame ios, Frame android, std::string tag);
  // The payload encoded, tagged with its action; the error names the
  // payload ("failed to parse send parameters: ...").
  static Result<Frames> Of(const Payload& payload);

  const Frame& For(registry::DeviceKind kind) const {
    switch (kind) {
      case registry::DeviceKind::IOS:
        return ios_;
      case registry::DeviceKind::Android:
        return android_;
      case registry::DeviceKind::Other:
        break;
    }
    return other_;
  }
  const std::string& Tag() const { return tag_; }
  bool PerDeviceKind() const { return perDevice_; }

 private:
  Frame other_, ios_, android_;
  std::string tag_;
  bool perDevice_ = false;
};

// Sockets listed in a user's sessions that are no longer registered. They
// are noted while the registry view is held and logged once it is let go.
struct VanishedSockets {
  struct Socket {
    registry::DeviceKind kind;
    std::string id;
  };
  std::string tag;         // the frames' tag, naming the log lines
  bool perDevice = false;  // the frames were per device kind: the lines name it
  std::vector<Socket> sockets;

  // One error line per socket: "WebSocket session is not present: id:[...]",
  // or per device kind "iOS webSocket session is not present: ...",
  // "Android webSocket ..." and "Web browser's webSocket ...".
  void Log() const;
};

// What deliveries differ in. The default is the common notification: users
// who are not offline, on the sockets of their live sessions, a vanished
// socket logged and the others still reached.
struct Policy {
  // Users whose presence reads "offline" (unknown users, a chosen
  // "offline"): skipped, or reached like any other.
  enum class Offline : std::uint8_t { Skip, Reach } offline = Offline::Skip;
  // Sessions past their expiry: left out, and removed with their sockets
  // once the frames are out; or reached like live ones and kept.
  enum class Expired : std::uint8_t { SkipAndRemove, Reach } expired = Expired::SkipAndRemove;
  // A socket the registry lists but no longer holds: logged (after the
  // view is let go) and the walk goes on; or the walk stops there and the
  // delivery returns "WebSocket session is not present: id:[...]".
  enum class Vanished : std::uint8_t { LogAndGoOn, StopWithError } vanished = Vanished::LogAndGoOn;
  // A socket to leave out (the one that reported what the others are told),
  // empty for none.
  std::string_view excludedSocketID{};
  // The sessions to reach: all, or those this takes (a call type's).
  std::function<bool(const registry::Session&)> onlySessions{};
  // None: the delivery takes the registry's shared view itself, and the
  // exclusive one only when it found expired sessions to remove. Else it
  // runs under the view the caller holds: in an exclusive one it removes
  // them there, in a shared one it only leaves them out. It then logs
  // nothing and notes the vanished sockets in *logLater (if given), which
  // the caller logs once it has let the view go.
  std::variant<std::monostate, const registry::ReadView*, registry::WriteView*> callersView{};
  VanishedSockets* logLater = nullptr;
};

// The users a delivery is for, in order; a user listed twice gets the frames
// twice.
using Audience = std::span<const std::string>;
inline Audience OneUser(const std::string& userID) { return Audience(&userID, 1); }

// Writes the frames to the sockets of the audience by the policy, on the
// caller's thread, and returns once every frame is queued to the sockets' I/O
// loops. The only error is the vanished socket of Vanished::StopWithError.
KTError Deliver(Audience users, const Frames& frames, const Policy& policy = {});

// The same for a payload to a list of users: dumps both at debug level
// ("send params:  ..., userIDs: ..."), encodes (the error of Frames::Of,
// nothing sent then) and delivers.
KTError Deliver(Audience users, const Payload& payload, const Policy& policy = {});

}  // namespace kestrova::fanout
