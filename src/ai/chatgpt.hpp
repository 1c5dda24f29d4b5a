// The exchange with the AI chat-completion service: the request in the
// format and with the authorisation header of the service the URL names
// (OpenAI, Azure OpenAI or Ulmar), and the answer, or the failure shaped as
// an answer so that the chat always gets a reply.
//
// The API key never appears in a log line or an error text: wherever one
// would name it, the mask stands instead.
#pragma once

#include "ai/chatgpt_records.hpp"
#include "support/kt_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::ai {

// How a request is sent, worked out from its URL's host (without port) and
// its bot type.
struct ServiceFormat {
  bool Ulmar = false;        // RequestUlmarParameter instead of the body as it is
  bool AzureHeader = false;  // "api-key" instead of "Authorization: Bearer"
};
// Ulmar: the host ends with the Ulmar domain, or the bot type is exactly
// "ulmar". Azure header: the host contains the Azure OpenAI domain. A URL
// that does not parse matches no host.
ServiceFormat SelectServiceFormat(const std::string& url, const std::string& botType);

// Sends the conversation (oldest first) and reads the answer. The response
// is always usable: on failure it is a fresh one whose ErrorInfo.Message
// tells the chat what went wrong, beside the error.
Result<ResponseChatGPTParameter> CommunicateToChatGPT(const RequestParameterWithChatGPT& request);

// One POST through the AI client (ChatGPT.timeout, ChatGPT.proxy,
// ChatGPT.maxconnection). The body of any status, or none beside an error.
struct PostToChatGPTResult {
  std::optional<std::string> body;
  long status = 0;
  KTError err;
};
PostToChatGPTResult PostToChatGPT(const RequestChatGPTParameter& body,
                                  const RequestParameterWithChatGPT& request, bool isUlmar);

// The Ulmar body: per message the texts of its "text" items joined without
// separator; other items dropped.
RequestUlmarParameter ToUlmarParameter(const RequestChatGPTParameter& body);

}  // namespace kestrova::ai
