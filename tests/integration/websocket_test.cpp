// The WebSocket face of the real server: authentication, presence, the
// reply envelope, frame limits and self notifications.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "integration/server_suite.hpp"
#include "testutil/loopback.hpp"

namespace kestrova::testutil {
namespace {

using namespace std::chrono_literals;

// The suite hands its own type to ServerSuite, as WebSocketAuthTimeTest below does to bring its
// own Options. Tests reach the server through port(), seed users and sessions through db_ and look
// at the logs through server_. Each test adds its own users, so presence or notifications of one
// test do not show up in another.
class WebSocketTest : public ServerSuite<WebSocketTest> {};

// The _msgID comes back with the kind it was sent with: the number 17 as a number, "a1" as a
// string. Clients match replies to requests by it.
TEST_F(WebSocketTest, AuthenticatesAndEchoesMessageID) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  auto reply = c.Call({{"action", "connect_s"}, {"session_id", session}, {"_msgID", 17}});
  ASSERT_TRUE(reply);
  // Comparing the whole encoded text also pins the key order and rules out extra keys.
  EXPECT_EQ(
      support::EncodeMap(*reply),
      R"({"_msgID":17,"exist_relay_server":false,"result":"ok","use_network_separate":"off"})");
  // A second authentication changes nothing and says only "ok".
  auto again = c.Call({{"action", "connect_s"}, {"session_id", "other"}, {"_msgID", "a1"}});
  // The session "other" was never added, and an unauthenticated socket would get "ng" for it. The
  // plain "ok" therefore shows that an authenticated socket no longer has the session checked.
  ASSERT_TRUE(again);
  EXPECT_EQ(support::EncodeMap(*again), R"({"_msgID":"a1","result":"ok"})");
  EXPECT_TRUE(server_->WaitForLog("info", "Authenticated. UserID: [" + user + "]"));
}

// The frame is built by a function rather than stored, because the parameters are created when the
// suite is registered, before there is a database to add users and sessions to.
struct AuthFailure {
  std::string name;
  std::function<json::object(FrontendDb&)> frame;
  std::string errorNo;    // empty: none expected
  std::string errorText;  // a part of "error"
};

// WithParamInterface is used instead of TestWithParam, which would add a second ::testing::Test
// base next to the one that comes with WebSocketTest.
class AuthFailureTest : public WebSocketTest, public ::testing::WithParamInterface<AuthFailure> {};

TEST_P(AuthFailureTest, AnswersNG) {
  const auto& tc = GetParam();
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  auto reply = c.Call(tc.frame(*db_));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "ng");
  // With no number expected the key itself must be absent; an empty "error_no" would fail the
  // case.
  if (tc.errorNo.empty()) {
    EXPECT_FALSE(reply->contains("error_no"));
  } else {
    EXPECT_EQ(S((*reply)["error_no"]), tc.errorNo);
  }
  // Checked with ASSERT because get_string below requires the value to be a string already.
  ASSERT_TRUE((*reply)["error"].is_string());
  EXPECT_NE(std::string((*reply)["error"].get_string()).find(tc.errorText), std::string::npos)
      << (*reply)["error"];
  // Still unauthenticated: a modify request is answered "ok" and ignored.
  auto after = c.Call(
      {{"action", "request_modify_connect_auto"}, {"session_id", "x"}, {"connect_state", "away"}});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["result"], "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthFailureTest,
    ::testing::Values(
        AuthFailure{"NoSessionID",
                    [](FrontendDb&) {
                      return json::object{{"action", "connect_s"}};
                    },
                    "",
                    "failed to get \"session_id\": payload:[map[action:connect_s]] error:[key "
                    "[session_id] is not present]"},
        AuthFailure{"SessionIDNotText",
                    [](FrontendDb&) {
                      return json::object{{"action", "connect_s"}, {"session_id", 5}};
                    },
                    "", "key [session_id] is not string"},
        AuthFailure{"UnknownSession",
                    [](FrontendDb&) {
                      return json::object{{"action", "connect_s"}, {"session_id", "nope"}};
                    },
                    "rs_error_session_unknown",
                    "failed to fetch session information: sessionID:[nope]"},
        AuthFailure{"ExpiredSession",
                    [](FrontendDb& db) {
                      // The -60 puts the end of the session in the past, so the row is found but
                      // refused. The self notification test passes 3600 for a session that is
                      // still valid.
                      auto u = db.AddUser();
                      return json::object{
                          {"action", "connect_s"},
                          {"session_id", db.AddSession(u, SessionRow{"Mozilla/5.0", -60, ""})}};
                    },
                    "rs_error_session_unknown", "session data has expired"},
        AuthFailure{
            "InactiveUser",
            [](FrontendDb& db) {
              // The session is in order here; the "9" is what makes the user's state invalid. The
              // answer carries the same error number as an unknown or expired session, so only the
              // text tells the cases apart.
              auto u = db.AddUser("", "9");
              return json::object{{"action", "connect_s"}, {"session_id", db.AddSession(u)}};
            },
            "rs_error_session_unknown",
            "the user state corresponding to the session data is invalid"}),
    [](const auto& info) { return info.param.name; });

// The bad frames fail at different stages: text that is no JSON, JSON that is no object, an action
// that is no string, and an action name nobody handles.
TEST_F(WebSocketTest, UndecodableFramesGetNoReplyAndTheConnectionGoesOn) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  for (const std::string& bad :
       {std::string("not json"), std::string("[1,2]"), std::string(R"({"action":5})"),
        std::string(R"({"action":"Connect_s","session_id":"x"})")}) {
    // Sent without waiting, since Call would sit out its timeout for a reply that does not come.
    ASSERT_TRUE(c.SendText(bad));
  }
  // Sent as text, this request would be answered. Its own _msgID would give it away if the server
  // replied to binary messages, because the next reply read would then say "bin" instead of
  // "last".
  ASSERT_TRUE(c.SendBinary(R"({"action":"get_connect","_msgID":"bin"})"));
  // Frames are handled in order, so the reply to this one proves that none
  // of the frames before it produced a reply.
  // Each logged error also writes its trace file, which takes a while.
  auto reply = c.Call({{"action", "get_connect"}, {"_msgID", "last"}}, 60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["_msgID"], "last");
  EXPECT_EQ((*reply)["result"], "ng");
  EXPECT_TRUE(server_->WaitForLog("error", "message parse error: message:[not json]"));
  EXPECT_TRUE(server_->WaitForLog(
      "error", "message parse error(cast type to string): message:[{\"action\":5}]"));
  // Action names are case-sensitive: "Connect_s" is not "connect_s". On failure the last 3000
  // characters of the log are shown; the size test keeps the unsigned subtraction from wrapping on
  // a shorter log.
  EXPECT_TRUE(server_->WaitForLog("info", "type Connect_s is not found. remoteAddr: 127.0.0.1:"))
      << server_->Log("info").substr(
             server_->Log("info").size() > 3000 ? server_->Log("info").size() - 3000 : 0);
}

// Returns a valid JSON request of exactly size bytes. The fixed head and tail take 46 and 2 bytes,
// so 51200 gives 51152 fill characters. The size must be at least 48, otherwise the unsigned
// subtraction wraps to a huge count.
std::string paddedFrame(std::size_t size) {
  std::string head = R"({"action":"get_connect","_msgID":"big","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The largest accepted frame. The echoed _msgID proves that it was read whole and parsed, as the
// closing quote and brace come last.
TEST_F(WebSocketTest, AcceptsFramesUpTo51200Bytes) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  ASSERT_TRUE(c.SendText(paddedFrame(51200)));
  auto reply = c.ReadJson();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["_msgID"], "big");
}

// One byte over the limit. After the close there must be nothing left to read, so the request was
// not answered first. The close code for the same frame is checked in
// WireProtocolErrorsEndTheConnection.
TEST_F(WebSocketTest, ClosesOnFramesOver51200Bytes) {
  WsClient c;
  ASSERT_TRUE(c.Connect(port()));
  ASSERT_TRUE(c.SendText(paddedFrame(51201)));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_FALSE(c.Read(100ms));
}

// A user's state is combined from all of that user's sockets: target has one on each of two
// sessions and counts as away only when both are away. The requests go through the asker's socket,
// so the answers do not depend on the sockets being changed.
TEST_F(WebSocketTest, PresenceAcrossSocketsAndSessions) {
  auto asker = db_->AddUser();
  auto askerSession = db_->AddSession(asker);
  auto target = db_->AddUser();
  auto targetSession1 = db_->AddSession(target);
  auto targetSession2 = db_->AddSession(target);
  auto busy = db_->AddUser("busy");
  auto busySession = db_->AddSession(busy);
  auto nobody = db_->AddUser();

  auto a = ConnectAs(port(), askerSession);
  auto t1 = ConnectAs(port(), targetSession1);
  auto t2 = ConnectAs(port(), targetSession2);
  auto b = ConnectAs(port(), busySession);

  // The list names target twice, yet the answer holds one entry per user, hence the size of 3
  // below. ASSERT cannot be used in a lambda that returns a value, so a failed call yields an
  // empty object and the comparisons after it fail instead of crashing.
  auto ask = [&] {
    auto reply = a->Call(
        {{"action", "get_connect"},
         {"session_id", askerSession},
         {"user_id", json::array{target.c_str(), busy.c_str(), nobody.c_str(), target.c_str()}}});
    EXPECT_TRUE(reply);
    return reply ? (*reply)["connect_state"].as_object() : json::object{};
  };
  auto states = ask();
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(states[target], "online");
  // This user sent no state request; connecting alone yields the "busy" given to AddUser.
  EXPECT_EQ(states[busy], "busy");
  EXPECT_EQ(states[nobody], "offline");

  // One socket going away still leaves the user online through the other.
  auto r1 = t1->Call({{"action", "request_modify_connect_auto"},
                      {"session_id", targetSession1},
                      {"connect_state", "away"}});
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["result"], "ok");
  EXPECT_EQ(ask()[target], "online");
  auto r2 = t2->Call({{"action", "request_modify_connect_auto"},
                      {"session_id", targetSession2},
                      {"connect_state", "away"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(ask()[target], "away");
  // Call waits for the reply, so the change has been handled before the next question is sent on
  // another socket. One socket back online outweighs the other, which is still away.
  t2->Call({{"action", "request_modify_connect_auto"},
            {"session_id", targetSession2},
            {"connect_state", "online"}});
  EXPECT_EQ(ask()[target], "online");

  // Closing both sockets removes the user from the registry.
  t1->Close();
  t2->Close();
  // The server notices a close in its own time, so the state is polled, with a new request about
  // every 20 ms, for up to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ask()[target] != "offline" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Asks once more, so that running into the deadline fails the test here.
  EXPECT_EQ(ask()[target], "offline");
}

// One element that is not a string spoils the whole list; the valid "a" is not answered
// separately.
TEST_F(WebSocketTest, GetConnectRejectsBadUserList) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto c = ConnectAs(port(), session);
  auto reply = c->Call(
      {{"action", "get_connect"}, {"session_id", session}, {"user_id", json::array{"a", 1}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "ng");
  EXPECT_NE(std::string((*reply)["error"].as_string()).find("key [user_id] is not string array"),
            std::string::npos);
}

// The sockets cover each relation to the sender: b shares its session, c has another session of
// the same user, and s belongs to someone else. Only b and c may be told.
TEST_F(WebSocketTest, SelfNotificationReachesTheOtherSocketsOnly) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto otherSession = db_->AddSession(user, SessionRow{"KestrovaAOS/1.0", 3600, ""});
  auto stranger = db_->AddUser();
  auto strangerSession = db_->AddSession(stranger);
  auto a = ConnectAs(port(), session);
  auto b = ConnectAs(port(), session);
  auto c = ConnectAs(port(), otherSession);
  auto s = ConnectAs(port(), strangerSession);

  auto reply = a->Call({{"action", "request_message_read_myself"},
                        {"session_id", session},
                        {"chat_id", "c1"},
                        {"_msgID", 3}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"_msgID":3,"result":"ok"})");
  // The notification is compared as raw text, which shows that it carries no _msgID of the request
  // that caused it.
  for (auto* other : {b.get(), c.get()}) {
    auto note = other->Read();
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, R"({"action":"notify_message_read_myself","chat_id":"c1","result":"ok"})");
  }
  auto invite = a->Call(
      {{"action", "request_room_invite_myself"}, {"session_id", session}, {"chat_id", "c2"}});
  ASSERT_TRUE(invite);
  // The chat_id of an invite request is passed on under the key "id", while the read notification
  // above keeps "chat_id".
  auto note = b->Read();
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, R"({"action":"notify_room_invite_myself","id":"c2","result":"ok"})");
  // Call has already taken the replies meant for a, so anything that still arrived would be a
  // notification to the sender itself. The wait gives a late one time to show up.
  EXPECT_FALSE(a->Read(300ms));
  EXPECT_FALSE(s->Read(100ms));

  // An empty chat_id is refused like a missing one. The error prints the payload with its keys
  // sorted and the empty value as nothing after "chat_id:".
  auto empty = a->Call(
      {{"action", "request_member_approval_myself"}, {"session_id", session}, {"chat_id", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["result"], "ng");
  EXPECT_EQ(
      S((*empty)["error"]),
      fmt::format("\"chat_id\" is required: payload:[map[action:request_member_approval_myself "
                  "chat_id: session_id:{}]]",
                  session));
  // Contact approval takes its value from "id" instead of "chat_id", and the number 5 is refused
  // because text is wanted.
  auto wrongType =
      a->Call({{"action", "request_contact_approval_myself"}, {"session_id", session}, {"id", 5}});
  ASSERT_TRUE(wrongType);
  EXPECT_EQ((*wrongType)["result"], "ng");
  EXPECT_NE(std::string((*wrongType)["error"].as_string()).find("failed to get \"id\""),
            std::string::npos);
}

// The frame names a valid session, but the socket never sent connect_s. A session_id inside a
// request does not authenticate it, so the sender hears "ok" and the listener hears nothing.
TEST_F(WebSocketTest, UnauthenticatedSelfNotificationIsIgnored) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto listener = ConnectAs(port(), session);
  WsClient anon;
  ASSERT_TRUE(anon.Connect(port()));
  auto reply = anon.Call(
      {{"action", "request_message_read_myself"}, {"session_id", session}, {"chat_id", "c1"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(support::EncodeMap(*reply), R"({"result":"ok"})");
  EXPECT_FALSE(listener->Read(300ms));
}

TEST_F(WebSocketTest, ASlowReaderDoesNotSlowTheOthers) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  auto sender = ConnectAs(port(), session);
  auto sleeper = ConnectAs(port(), session);  // never reads from here on
  auto bystanderUser = db_->AddUser();
  auto bystanderSession = db_->AddSession(bystanderUser);
  auto bystander = ConnectAs(port(), bystanderSession);

  // Enough large frames to fill the sleeper's socket buffers and queue;
  // meanwhile the sender and a bystander are answered as usual.
  std::string chat(40000, 'c');
  // 300 notifications of a little over 40000 bytes make about 12 MB for a socket nobody reads.
  // Each frame stays below the limit of 51200 bytes, so the sender is not closed for its size.
  for (int i = 0; i < 300; ++i) {
    // Sending and reading are separate steps because a notification may arrive ahead of the reply
    // and has to be skipped first.
    ASSERT_TRUE(sender->SendJson(
        {{"action", "request_message_read_myself"}, {"session_id", session}, {"chat_id", chat}}));
    auto reply = sender->ReadJson(20s);
    // The sleeper may be closed for not reading; its user's other sockets
    // are then told to drop any call screen, a frame with an "action".
    while (reply && reply->contains("action")) reply = sender->ReadJson(20s);
    ASSERT_TRUE(reply) << "reply " << i;
    ASSERT_EQ(S((*reply)["result"]), "ok");
    // Every tenth round a different user asks too, which makes 30 checks that the delay does not
    // spread beyond the sleeper's own user.
    if (i % 10 == 0) {
      auto answer = bystander->Call({{"action", "get_connect"},
                                     {"session_id", bystanderSession},
                                     {"user_id", json::array{user.c_str()}},
                                     {"_msgID", i}});
      ASSERT_TRUE(answer) << "bystander " << i;
      EXPECT_EQ((*answer)["_msgID"], i);
    }
  }
}

// The wire itself, byte by byte, with a bare socket: what browsers and
// the mobile apps' libraries rely on beyond text frames.
class RawSocket {
 public:
  // A failed connect leaves fd_ negative, which the destructor relies on to skip the close. Tests
  // ask Connected() because a constructor cannot report the failure.
  explicit RawSocket(int port) {
    fd_ = ConnectLoopback(port);
    connected_ = fd_ >= 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection the server has already ended into a false result;
  // without it SIGPIPE would end the test program. A partial send counts as a failure too.
  bool Write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until have holds at least n bytes or the peer ends; false at the
  // deadline or on end of stream before n.
  bool ReadAtLeast(std::size_t n, std::chrono::milliseconds deadline = 10s) {
    // The deadline covers the whole call, so a peer that sends single bytes cannot stretch it.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (have_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left decides whether
      // to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      auto got = ::recv(fd_, buf, sizeof buf, 0);
      // Both an orderly end (0) and an error such as a reset (negative) count as the end of the
      // connection. WaitEnd needs eof_ to tell this from a deadline, as both return false.
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      // This may take in more than the n bytes asked for; the rest stays in have_ for the next
      // read.
      have_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Reads the HTTP answer to the upgrade (up to the blank line).
  std::string ReadHead() {
    while (have_.find("\r\n\r\n") == std::string::npos) {
      // Asking for one byte more than is held means waiting for whatever comes next.
      if (!ReadAtLeast(have_.size() + 1)) break;
    }
    auto end = have_.find("\r\n\r\n");
    if (end == std::string::npos) return have_;
    auto head = have_.substr(0, end + 4);
    // Only the head is removed. The server's first frame may have come in the same read and must
    // remain for ReadFrame.
    have_.erase(0, end + 4);
    return head;
  }
  // One server frame: its first byte and its payload.
  std::optional<std::pair<std::uint8_t, std::string>> ReadFrame() {
    if (!ReadAtLeast(2)) return std::nullopt;
    // The low seven bits hold the length, and 126 means that the real one follows in two bytes,
    // high byte first: 0x01 0x2C is 300. The casts keep bytes above 0x7F from turning negative
    // where char is signed. This serves payloads of up to 65535 bytes.
    std::size_t len = static_cast<std::uint8_t>(have_[1]) & 0x7F;
    std::size_t header = 2;
    if (len == 126) {
      if (!ReadAtLeast(4)) return std::nullopt;
      len = (static_cast<std::uint8_t>(have_[2]) << 8) | static_cast<std::uint8_t>(have_[3]);
      header = 4;
    }
    if (!ReadAtLeast(header + len)) return std::nullopt;
    // The first byte is returned whole, so tests check the final-fragment bit and the opcode
    // together: 0x81 is a complete text message, 0x8A a pong and 0x88 a close.
    std::pair<std::uint8_t, std::string> frame{static_cast<std::uint8_t>(have_[0]),
                                               have_.substr(header, len)};
    have_.erase(0, header + len);
    return frame;
  }
  // Whether the server ends the connection before the deadline.
  bool WaitEnd() {
    // Bytes already received do not matter here, only whether the stream ends. Later ones are read
    // and kept without being looked at.
    have_.clear();
    while (!eof_) {
      // A false result means either the deadline or the end, and eof_ says which.
      if (!ReadAtLeast(have_.size() + 1)) return eof_;
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  // Bytes received but not yet handed out. ReadHead and ReadFrame take theirs from the front, so
  // they have to be called in the order in which the server sends.
  std::string have_;
};

// Builds a client frame by hand. The first byte is used as given, so a test can choose any opcode
// and leave out the final bit; masked = false makes the frame a server must refuse. The payload
// may have up to 65535 bytes, as the eight-byte length form is not written.
std::string maskedFrame(std::uint8_t first, const std::string& payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  std::uint8_t bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(bit | payload.size()));
  } else {
    // From 126 bytes on the length takes two more bytes, high byte first: 51201 becomes 0xC8 0x01.
    f.push_back(static_cast<char>(bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  // The protocol lets a client pick any key, and a fixed one keeps the bytes the same on each run.
  // Each payload byte is XORed with the key byte at its position modulo 4, so "hi" goes out as
  // 0x62 0x72.
  const char mask[4] = {0x0A, 0x1B, 0x2C, 0x3D};
  if (masked) f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  return f;
}

// The Sec-WebSocket-Accept value expected in WireUpgradeAnswers is computed from this key, so the
// two must be changed together.
const std::string upgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
// Without a session_id this is answered with an error that carries the _msgID, so the wire tests
// get a reply without adding users or sessions.
const std::string noSession = R"({"action":"connect_s","_msgID":"m1"})";

TEST_F(WebSocketTest, WireUpgradeAnswers) {
  {
    // A plain GET without the upgrade headers is refused with the supported version, and then the
    // connection ends. The search is case-sensitive, so the spelling "Sec-Websocket-Version" is
    // pinned as well.
    RawSocket s(port());
    ASSERT_TRUE(s.Connected());
    ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto head = s.ReadHead();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(head.find("Sec-Websocket-Version: 13"), std::string::npos) << head;
    EXPECT_TRUE(s.WaitEnd());
  }
  // A frame sent in the same packet as the upgrade is not lost.
  RawSocket s(port());
  // One send carries both, so the frame may already sit in the server's buffer for the HTTP
  // request when the upgrade is answered.
  ASSERT_TRUE(s.Write(upgradeRequest + maskedFrame(0x81, noSession)));
  auto head = s.ReadHead();
  EXPECT_NE(head.find("HTTP/1.1 101"), std::string::npos) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
      << head;
  auto reply = s.ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, 0x81);
  EXPECT_NE(reply->second.find(R"("_msgID":"m1")"), std::string::npos) << reply->second;
}

TEST_F(WebSocketTest, WireControlFramesAndFragments) {
  RawSocket s(port());
  ASSERT_TRUE(s.Write(upgradeRequest));
  ASSERT_NE(s.ReadHead().find("101"), std::string::npos);
  // A ping between the fragments of a message is answered at once; binary
  // messages are ignored; the fragments make one message.
  std::string text = noSession;
  // In order: a complete binary message (0x82), the start of a text (0x01), a ping (0x89), a
  // middle piece (0x00) and the last piece (0x80). The text is cut after 10 and 15 bytes, so no
  // piece is valid JSON by itself.
  ASSERT_TRUE(s.Write(maskedFrame(0x82, "binary") + maskedFrame(0x01, text.substr(0, 10)) +
                      maskedFrame(0x89, "hi") + maskedFrame(0x00, text.substr(10, 5)) +
                      maskedFrame(0x80, text.substr(15))));
  // The pong comes before the reply, as the message is complete only with the last fragment, and
  // it repeats the ping's payload.
  auto pong = s.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->second, "hi");
  auto reply = s.ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->second.find(R"("_msgID":"m1")"), std::string::npos) << reply->second;
  // The client's close is answered with its code, then the server hangs up.
  ASSERT_TRUE(s.Write(maskedFrame(0x88, std::string("\x03\xE9", 2))));
  // The payload of a close frame starts with its code, high byte first: 0x03 0xE9 is 1001.
  auto close = s.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x88);
  EXPECT_EQ(close->second, std::string("\x03\xE9", 2));
  EXPECT_TRUE(s.WaitEnd());
}

// Frames that arrive while the handler of an earlier one still runs wait
// in the socket and are read when it is done, in order.
TEST_F(WebSocketTest, WireFramesArrivingDuringAHandlerAreAllRead) {
  RawSocket s(port());
  ASSERT_TRUE(s.Write(upgradeRequest));
  ASSERT_NE(s.ReadHead().find("101"), std::string::npos);
  // All frames are written before any reply is read, so later ones pile up while the first are
  // handled. The replies must then come back as n0 to n19, with none missing or out of order.
  constexpr int frameCount = 20;
  for (int i = 0; i < frameCount; ++i) {
    ASSERT_TRUE(
        s.Write(maskedFrame(0x81, fmt::format(R"({{"action":"connect_s","_msgID":"n{}"}})", i))));
  }
  for (int i = 0; i < frameCount; ++i) {
    auto reply = s.ReadFrame();
    ASSERT_TRUE(reply) << i;
    EXPECT_NE(reply->second.find(fmt::format(R"("_msgID":"n{}")", i)), std::string::npos)
        << reply->second;
  }
}

TEST_F(WebSocketTest, WireProtocolErrorsEndTheConnection) {
  struct Case {
    // The codes are 1002 (protocol error) for a frame without mask, 1007 (invalid data) for bad
    // text and 1009 (too big) for one byte over the limit. The bytes 0xC0 0x80 are an overlong
    // form of the zero character, which UTF-8 forbids.
    std::string name;
    std::string bytes;
    std::string code;
  } cases[] = {
      {"unmasked", maskedFrame(0x81, noSession, false), std::string("\x03\xEA", 2)},
      {"not UTF-8", maskedFrame(0x81, "\xC0\x80"), std::string("\x03\xEF", 2)},
      {"too big", maskedFrame(0x81, paddedFrame(51201)), std::string("\x03\xF1", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because the error ends the one it happened on.
    RawSocket s(port());
    ASSERT_TRUE(s.Write(upgradeRequest));
    ASSERT_NE(s.ReadHead().find("101"), std::string::npos);
    ASSERT_TRUE(s.Write(c.bytes));
    auto close = s.ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 0x88);
    // The payload is compared whole, so the server sends the bare code without a reason text.
    EXPECT_EQ(close->second, c.code);
    EXPECT_TRUE(s.WaitEnd());
  }
}

// A socket has auth_timeout to authenticate; its own server, with a short
// one.
class WebSocketAuthTimeTest : public ServerSuite<WebSocketAuthTimeTest> {
 public:
  static ServerOptions Options() {
    ServerOptions options;
    // Short enough for the sockets that may not stay to be closed well within the 30 seconds the
    // test allows.
    options.node["limits"] = json::object{{"auth_timeout", 3}};
    return options;
  }
};

TEST_F(WebSocketAuthTimeTest, OnlyASuccessfulConnectSKeepsTheSocket) {
  auto user = db_->AddUser();
  auto session = db_->AddSession(user);
  struct Case {
    std::string name;
    std::vector<json::object> frames;  // sent at the start, each answered
    bool stays;
  };
  // Four of these must be closed. A failed attempt neither keeps a socket nor spoils it:
  // FailedThenAuthenticated stays because its second frame succeeds in time.
  const std::vector<Case> cases{
      {"PingsOnly", {}, false},
      {"UnknownSession", {{{"action", "connect_s"}, {"session_id", "no-such-session"}}}, false},
      {"NoSessionID", {{{"action", "connect_s"}}}, false},
      // Asking with a valid session is not authenticating.
      {"PresenceOnly",
       {{{"action", "get_connect"},
         {"session_id", session},
         {"user_id", json::array{user.c_str()}}}},
       false},
      {"Authenticated", {{{"action", "connect_s"}, {"session_id", session}}}, true},
      {"FailedThenAuthenticated",
       {{{"action", "connect_s"}, {"session_id", "no-such-session"}},
        {{"action", "connect_s"}, {"session_id", session}}},
       true},
  };
  // Runs parallel to cases: clients[i] belongs to cases[i]. All sockets are open together, so
  // their timeouts elapse side by side instead of adding up.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(clients.back()->Connect(port())) << clients.back()->Error();
    // Call needs an answer of whatever result, so the refused attempts pass here too.
    for (const auto& frame : c.frames) ASSERT_TRUE(clients.back()->Call(frame));
  }
  // Every socket pings on, as a browser's keep-alive does, until those that
  // may not stay are closed.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto pending = [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (!cases[i].stays && !clients[i]->IsClosed()) return true;
    }
    return false;
  };
  while (pending() && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : clients) {
      c->Ping();
      // The wait also paces the loop: with six sockets a round of pings takes about 300 ms at
      // most.
      c->WaitClosed(50ms);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].stays) {
      // Being open is not enough; the socket must still answer a request after the others were
      // closed.
      ASSERT_FALSE(clients[i]->IsClosed());
      auto reply = clients[i]->Call({{"action", "get_connect"},
                                     {"session_id", session},
                                     {"user_id", json::array{user.c_str()}}});
      ASSERT_TRUE(reply);
      EXPECT_EQ(S((*reply)["result"]), "ok");
    } else {
      ASSERT_TRUE(clients[i]->IsClosed());
      // 1008 is the protocol's code for a policy violation.
      EXPECT_EQ(clients[i]->CloseCode(), 1008);
      EXPECT_EQ(clients[i]->CloseReason(), "authentication timeout");
    }
  }
  auto metrics = HttpRequest(port(), "GET", "/metrics");
  // The count matches the four cases that may not stay. The newlines on both sides make it a whole
  // line, so 40 would not match. It holds because this suite has a server of its own, where no
  // other test runs into the timeout.
  EXPECT_NE(metrics.body.find("\nkestrova_websocket_auth_timeouts_total 4\n"), std::string::npos)
      << metrics.body;
}

}  // namespace
}  // namespace kestrova::testutil
