// The WebSocket wire rules: handshake answers, frame headers, the reader of
// client frames (masking, fragments, control frames, limits) and UTF-8.
#include "realtime/ws_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrova::realtime::ws {
namespace {

using Kind = FrameReader::Kind;

// A client frame: masked unless told otherwise.
std::string clientFrame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>(first));
  // A client must mask its frames, and the top bit of the second header byte says so; the low
  // seven bits hold the length.
  std::uint8_t maskBit = masked ? 0x80 : 0;
  // The shortest length form that fits is used. Five bytes give a plain 5, while 300 gives 126
  // followed by 0x01 0x2C, high byte first.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(maskBit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    // Widening to 64 bits first keeps the shift by 56 defined even where size_t has 32 bits.
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xFF));
  }
  // A fixed key keeps the case bytes reproducible. None of its bytes is zero, so each masked byte
  // differs from its plain one and a reader that skipped unmasking would be noticed.
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The key repeats every four bytes, counted from the start of this payload, so each fragment
    // begins again at mask[0]. With the first key byte, 'a' (0x61) travels as 0x73.
    f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  }
  return f;
}

// Left out of a frame's first byte, this marks a fragment with more to follow.
constexpr std::uint8_t finBit = 0x80;

// The code is compared for every event, so the default also asserts that events without a close
// code report zero. The data of a Fail is not compared.
struct Expected {
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
};

struct ReaderCase {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string bytes;
  // Must not be empty: the test looks at the last entry to tell whether the case ends in a
  // failure.
  std::vector<Expected> events;  // then NeedMore, or a final Fail
};

// The code goes ahead of the reason as two bytes, high byte first: 1001 is 0x03 0xE9.
std::string closeFrame(std::uint16_t code, std::string_view reason) {
  return clientFrame(finBit | 0x8, ClosePayload(code, reason));
}

std::vector<ReaderCase> readerCases() {
  // Exactly the limit given to the reader in the test below, so this size must still pass and one
  // byte more must fail. Change both numbers together.
  std::string big(51200, 'x');
  // Events are listed in the order they complete, not the order their messages start: a ping
  // between fragments is reported before the text it interrupts. A ping of 126 bytes is one over
  // what a control frame may carry.
  return {
      {"Text", clientFrame(finBit | 0x1, "hello"), {{Kind::Text, "hello"}}},
      {"EmptyText", clientFrame(finBit | 0x1, ""), {{Kind::Text, ""}}},
      {"TwoFramesInOneChunk",
       clientFrame(finBit | 0x1, "a") + clientFrame(finBit | 0x1, "b"),
       {{Kind::Text, "a"}, {Kind::Text, "b"}}},
      {"FragmentsWithAPingBetween",
       clientFrame(0x1, "he") + clientFrame(finBit | 0x9, "p") + clientFrame(0x0, "l") +
           clientFrame(finBit | 0x0, "lo"),
       {{Kind::Ping, "p"}, {Kind::Text, "hello"}}},
      {"BinaryIsReportedWithoutBytes", clientFrame(finBit | 0x2, "\x01\x02"), {{Kind::Binary, ""}}},
      {"Pong", clientFrame(finBit | 0xA, "x"), {{Kind::Pong, ""}}},
      {"SixteenBitLength",
       clientFrame(finBit | 0x1, std::string(300, 'y')),
       {{Kind::Text, std::string(300, 'y')}}},
      {"LargestMessage", clientFrame(finBit | 0x1, big), {{Kind::Text, big}}},
      {"CloseWithCodeAndReason", closeFrame(1001, "bye"), {{Kind::Close, "bye", 1001}}},
      {"CloseWithoutCode", clientFrame(finBit | 0x8, ""), {{Kind::Close, "", 0}}},
      {"Unmasked", clientFrame(finBit | 0x1, "a", false), {{Kind::Fail, "", CloseProtocolError}}},
      {"ReservedBit",
       clientFrame(finBit | 0x40 | 0x1, "a"),
       {{Kind::Fail, "", CloseProtocolError}}},
      {"UnknownOpcode", clientFrame(finBit | 0x3, "a"), {{Kind::Fail, "", CloseProtocolError}}},
      {"FragmentedPing", clientFrame(0x9, "a"), {{Kind::Fail, "", CloseProtocolError}}},
      {"LongPing",
       clientFrame(finBit | 0x9, std::string(126, 'p')),
       {{Kind::Fail, "", CloseProtocolError}}},
      {"ContinuationWithoutStart",
       clientFrame(finBit | 0x0, "a"),
       {{Kind::Fail, "", CloseProtocolError}}},
      {"MessageWithinMessage",
       clientFrame(0x1, "a") + clientFrame(finBit | 0x1, "b"),
       {{Kind::Fail, "", CloseProtocolError}}},
      {"OverTheLimit", clientFrame(finBit | 0x1, big + "x"), {{Kind::Fail, "", CloseTooBig}}},
      {"FragmentsOverTheLimit",
       clientFrame(0x1, big) + clientFrame(finBit | 0x0, "x"),
       {{Kind::Fail, "", CloseTooBig}}},
      {"TextNotUtf8", clientFrame(finBit | 0x1, "\xC0\x80"), {{Kind::Fail, "", CloseInvalidData}}},
      {"BinaryMayHoldAnyBytes", clientFrame(finBit | 0x2, "\xC0\x80"), {{Kind::Binary, ""}}},
      {"OneByteClosePayload",
       clientFrame(finBit | 0x8, "\x03"),
       {{Kind::Fail, "", CloseProtocolError}}},
      {"ReservedCloseCode", closeFrame(1005, ""), {{Kind::Fail, "", CloseProtocolError}}},
      {"CloseReasonNotUtf8", closeFrame(1000, "\xFF"), {{Kind::Fail, "", CloseInvalidData}}},
      {"NothingAfterAFailure",
       clientFrame(finBit | 0x1, "a", false) + clientFrame(finBit | 0x1, "b"),
       {{Kind::Fail, "", CloseProtocolError}, {Kind::Fail, "", CloseProtocolError}}},
  };
}

class FrameReaderTest : public ::testing::TestWithParam<std::tuple<ReaderCase, bool>> {};

// Every case is read from one chunk and from single bytes: the events must
// not depend on how the network cut the stream.
TEST_P(FrameReaderTest, Events) {
  const auto& [tc, byteByByte] = GetParam();
  FrameReader reader(51200);
  std::vector<FrameReader::Event> got;
  // Drains the reader, since one append can complete several events, or none when a frame is still
  // partial.
  auto collect = [&] {
    for (;;) {
      auto e = reader.Next();
      if (e.kind == Kind::NeedMore) return;
      got.push_back(e);
      // A failed reader is expected to answer Fail on each further call and not NeedMore, so the
      // loop needs its own way out. It asks again until the expected count is reached, which is
      // how NothingAfterAFailure gets its second Fail.
      if (e.kind == Kind::Fail && got.size() >= tc.events.size()) return;
    }
  };
  if (byteByByte) {
    for (char c : tc.bytes) {
      reader.Append(&c, 1);
      collect();
      // Feeding on after a failure would collect one more Fail per byte and spoil the count.
      if (!got.empty() && got.back().kind == Kind::Fail) break;
    }
  } else {
    reader.Append(tc.bytes.data(), tc.bytes.size());
    collect();
  }
  // Fatal on a mismatch, because the loop below indexes both lists by the same position.
  ASSERT_EQ(got.size(), tc.events.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, tc.events[i].kind);
    if (got[i].kind != Kind::Fail) EXPECT_EQ(got[i].data, tc.events[i].data);
    EXPECT_EQ(got[i].code, tc.events[i].code);
  }
  // A case that ends well must leave no bytes behind in the reader.
  if (tc.events.back().kind != Kind::Fail) EXPECT_FALSE(reader.Buffered());
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameReaderTest,
                         ::testing::Combine(::testing::ValuesIn(readerCases()), ::testing::Bool()),
                         [](const auto& info) {
                           // Gives names such as Text_Chunk and Text_Bytes, so a failure shows
                           // which way of feeding broke.
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "_Bytes" : "_Chunk");
                         });

TEST(FrameReaderTest, TooLongAFrameFailsOnItsHeader) {
  // A client announcing a huge frame is refused before it sends the bytes.
  FrameReader reader(51200);
  // The eight length bytes spell 2^32, whose low 32 bits are all zero, so a length cut to 32 bits
  // would look like an empty frame. No mask key or payload follows.
  std::string header = {
      static_cast<char>(finBit | 0x1), static_cast<char>(0x80 | 127), 0, 0, 0, 1, 0, 0, 0, 0};
  reader.Append(header.data(), header.size());
  auto e = reader.Next();
  EXPECT_EQ(e.kind, Kind::Fail);
  EXPECT_EQ(e.code, CloseTooBig);
}

TEST(FrameHeaderTest, LengthForms) {
  // Sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536. Headers with
  // zero bytes are built with an explicit length, as the string would otherwise end at the first
  // zero.
  struct Case {
    std::size_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::uint8_t out[MaxHeaderSize];
    auto n = EncodeHeader(Opcode::Text, c.size, out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.header) << c.size;
  }
  // 0x88 is the final bit with opcode 8, then a length of 2, then 1000 as 0x03 0xE8.
  EXPECT_EQ(EncodeFrame(Opcode::Close, ClosePayload(1000)), std::string("\x88\x02\x03\xE8", 4));
}

TEST(Utf8Test, Validates) {
  // The invalid rows sit close to the rules they break: C0 80 would decode to 0 and E0 80 AF to
  // 0x2F, both of which fit in one byte, and F4 90 80 80 to 0x110000, one past the last code
  // point.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain ascii, long enough for the word loop", true},
      {"\xC3\xA9t\xC3\xA9", true},      // é
      {"\xE3\x81\x82", true},           // あ
      {"\xF0\x9F\x98\x80", true},       // an emoji
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x80\xAF", false},          // overlong slash
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"abc\xE3\x81", false},           // cut short
      {"\x80", false},                  // a lone continuation byte
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

// A valid request for the tests to use or spoil. Refusals changes headers by index and removes the
// key with pop_back, so the order here matters and the key must stay last.
HandshakeRequest upgrade() {
  HandshakeRequest r;
  r.method = "GET";
  r.headers = {{"Host", "x"},
               {"Connection", "keep-alive, Upgrade"},
               {"Upgrade", "WebSocket"},
               {"Sec-WebSocket-Version", "13"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  return r;
}

TEST(HandshakeTest, AcceptsWithTheKeyOfTheStandardExample) {
  auto answer = AnswerHandshake(upgrade());
  ASSERT_TRUE(answer.accepted) << answer.reason;
  // Compared as a whole, so the order and spelling of the headers count as well as the accept
  // value.
  EXPECT_EQ(answer.response,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(HandshakeTest, Refusals) {
  struct Case {
    std::string name;
    // Spoils one thing in an otherwise valid request, so the refusal can be put down to that
    // alone.
    std::function<void(HandshakeRequest&)> change;
    std::string statusLine;
    std::string reasonPart;
  } cases[] = {
      {"no upgrade token", [](auto& r) { r.headers[1].second = "keep-alive"; },
       "HTTP/1.1 400 Bad Request", "'upgrade' token not found in 'Connection' header"},
      {"no websocket token", [](auto& r) { r.headers[2].second = "h2c"; },
       "HTTP/1.1 400 Bad Request", "'websocket' token not found in 'Upgrade' header"},
      {"not GET", [](auto& r) { r.method = "POST"; }, "HTTP/1.1 405 Method Not Allowed",
       "request method is not GET"},
      {"old version", [](auto& r) { r.headers[3].second = "8"; }, "HTTP/1.1 400 Bad Request",
       "13 not found in 'Sec-Websocket-Version' header"},
      {"short key", [](auto& r) { r.headers[4].second = "c2hvcnQ="; }, "HTTP/1.1 400 Bad Request",
       "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"},
      {"no key", [](auto& r) { r.headers.pop_back(); }, "HTTP/1.1 400 Bad Request",
       "Sec-WebSocket-Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change does not carry over into the next.
    auto request = upgrade();
    c.change(request);
    auto answer = AnswerHandshake(request);
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.response.substr(0, answer.response.find("\r\n")), c.statusLine);
    // Each refusal must name the supported version, whatever its cause, the 405 included. The
    // search is case-sensitive.
    EXPECT_NE(answer.response.find("Sec-Websocket-Version: 13\r\n"), std::string::npos);
    EXPECT_NE(answer.reason.find(c.reasonPart), std::string::npos) << answer.reason;
  }
}

}  // namespace
}  // namespace kestrova::realtime::ws
