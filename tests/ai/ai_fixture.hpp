// Shared pieces of the AI relay tests: a configuration, requests, a
// conversation, and a loopback peer that breaks off its answer.
#pragma once

#include <memory>
#include <string>

#include "ai/chatgpt_records.hpp"
#include "config/config.hpp"
#include "support/json.hpp"
#include "testutil/pg.hpp"

namespace kestrova::ai::test {

namespace json = support::json;

inline constexpr const char* ChatGPTApiKey = "sk-test-0123456789-SECRETKEY";
inline constexpr const char* BotAccessToken = "bot-token-SECRET-987654";

// A configuration with the ChatGPT block (timeout in seconds).
config::ConfigJSON BaseConfig(std::int64_t timeoutSeconds = 60);

// Three messages, newest first, the newest with an image.
std::string ThreeMessagesNewestFirst();

RequestParameterWithChatGPT RequestFor(const std::string& url, const std::string& messages,
                                       const std::string& botType = "");

// An OpenAI answer whose first choice says text.
std::string OpenAIAnswer(const std::string& text);

// One scratch database for the whole test process (none without a test
// cluster); dropped before static destruction.
testutil::ScratchDatabase* ScratchDb();

// Answers every request with a status line and headers that promise a
// longer body than follows, then closes the connection.
class TruncatingServer {
 public:
  TruncatingServer();
  ~TruncatingServer();
  TruncatingServer(const TruncatingServer&) = delete;
  TruncatingServer& operator=(const TruncatingServer&) = delete;
  std::string URL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::ai::test
