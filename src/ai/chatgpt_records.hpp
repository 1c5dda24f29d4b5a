// The records of the AI relay: the main application's request, the
// conversation it carries, the bodies sent to the AI services and the
// answer read back. The JSON keys are the services' and the application's
// wire format.
#pragma once

#include "support/json.hpp"
#include "support/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::ai {

namespace json = support::json;
using support::OmitEmpty;

// /request_message_for_chatgpt. ChatGPTApikey and AccessToken are secrets:
// their keys are on the masker's list, so dumps and forwarding traces show
// them masked.
struct RequestParameterWithChatGPT {
  std::string AccessToken;  // the bot's token for the bot CGI, passed through
  std::string ChatType;     // "group", else a one-to-one chat
  std::string MessageID;    // the message the bot answers
  std::string CreatedBy;    // the bot's user id, under which the answer is posted
  std::string ChatID;
  std::string BotType;      // "ulmar" selects the Ulmar request format
  std::string ChatGPTUrl;   // the full URL of the chat-completion API
  std::string ChatGPTApikey;
  std::string ChatGPTModel;
  std::string Messages;     // JSON text: MessageArrParameterForChatGPT list, newest first
  bool IsForwarded = false;

  KT_RECORD(RequestParameterWithChatGPT, KT_FIELD(AccessToken, "access_token"),
            KT_FIELD(ChatType, "chat_type"), KT_FIELD(MessageID, "message_id"),
            KT_FIELD(CreatedBy, "created_by"), KT_FIELD(ChatID, "chat_id"),
            KT_FIELD(BotType, "bot_type"), KT_FIELD(ChatGPTUrl, "chatgpt_url"),
            KT_FIELD(ChatGPTApikey, "chatgpt_apikey"), KT_FIELD(ChatGPTModel, "chatgpt_model"),
            KT_FIELD(Messages, "messages"), KT_FIELD(IsForwarded, "isForwarded"))
};

struct ImageURLForChatGPT {
  std::string URL;
  KT_RECORD(ImageURLForChatGPT, KT_FIELD(URL, "url"))
};

// One item of a message: a text or an image.
struct ContentForChatGPT {
  std::string Type;  // "text" or an image type
  std::string Text;
  std::optional<ImageURLForChatGPT> ImageURL;
  KT_RECORD(ContentForChatGPT, KT_FIELD(Type, "type"), KT_FIELD(Text, "text", OmitEmpty),
            KT_FIELD(ImageURL, "image_url", OmitEmpty))
};

struct MessageArrParameterForChatGPT {
  std::string Role;
  std::vector<ContentForChatGPT> Content;
  KT_RECORD(MessageArrParameterForChatGPT, KT_FIELD(Role, "role"), KT_FIELD(Content, "content"))
};

// A message whose content is plain text (Ulmar's requests, every answer).
struct MessageParameterForChatGPT {
  std::string Role;
  std::string Content;
  KT_RECORD(MessageParameterForChatGPT, KT_FIELD(Role, "role"), KT_FIELD(Content, "content"))
};

// The body for OpenAI and Azure OpenAI: the conversation oldest first.
struct RequestChatGPTParameter {
  std::string Model;
  std::vector<MessageArrParameterForChatGPT> Messages;
  bool Stream = false;  // the relay needs the whole answer at once
  KT_RECORD(RequestChatGPTParameter, KT_FIELD(Model, "model"), KT_FIELD(Messages, "messages"),
            KT_FIELD(Stream, "stream"))
};

// The body for Ulmar: each message's text items joined, images dropped.
struct RequestUlmarParameter {
  std::vector<MessageParameterForChatGPT> Messages;
  bool Stream = false;
  KT_RECORD(RequestUlmarParameter, KT_FIELD(Messages, "messages"), KT_FIELD(Stream, "stream"))
};

struct AnswerGeneratedByGPT {
  std::int64_t Index = 0;
  MessageParameterForChatGPT Message;
  std::string FinishReason;
  KT_RECORD(AnswerGeneratedByGPT, KT_FIELD(Index, "index"), KT_FIELD(Message, "message"),
            KT_FIELD(FinishReason, "finish_reason"))
};

struct TokenInformation {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
  KT_RECORD(TokenInformation, KT_FIELD(PromptTokens, "prompt_tokens"),
            KT_FIELD(CompletionTokens, "completion_tokens"), KT_FIELD(TotalTokens, "total_tokens"))
};

// An API error as the services report it. The services write "code" as a
// text or a number, so it is kept as it came.
struct ErrorInformation {
  json::value Code;
  std::string Message;
  std::string Param;
  json::object Details;
  KT_RECORD(ErrorInformation, KT_FIELD(Code, "code"), KT_FIELD(Message, "message"),
            KT_FIELD(Param, "param"), KT_FIELD(Details, "details"))
};

// The answer of any of the services; absent keys stay empty. Failures of
// the relay itself are reported the same way, in ErrorInfo.
struct ResponseChatGPTParameter {
  std::string ID;
  std::string Object;
  std::int64_t Created = 0;
  std::string Model;
  std::vector<AnswerGeneratedByGPT> AnswerList;
  TokenInformation UsedToken;
  std::optional<ErrorInformation> ErrorInfo;
  std::string Content;  // Ulmar's answer text
  std::vector<json::value> DataPoints;  // not part of any answer

  KT_RECORD(ResponseChatGPTParameter, KT_FIELD(ID, "id"), KT_FIELD(Object, "object"),
            KT_FIELD(Created, "created"), KT_FIELD(Model, "model"),
            KT_FIELD(AnswerList, "choices"), KT_FIELD(UsedToken, "usage"),
            KT_FIELD(ErrorInfo, "error", OmitEmpty), KT_FIELD(Content, "content"))
};

}  // namespace kestrova::ai
