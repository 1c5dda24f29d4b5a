// The bot's answer posted back into the chat through the main
// application's bot CGI (chatBot.cgi beside the application's programs).
#pragma once

#include "ai/chatgpt_records.hpp"
#include "support/json.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

#include <optional>
#include <string>

namespace kestrova::ai {

// The message posted when the answer holds nothing to show.
inline constexpr const char* InvalidResponseMessage = "Invalid response from ChatGPT.";

// The bot CGI's form: the answer (or the failure's text) as the bot's
// message in the request's chat, in reply to the request's message.
support::FormValues CreateParametersForSendingBotMessages(const ResponseChatGPTParameter& response,
                                                          const RequestParameterWithChatGPT& request);

// The URL of the bot CGI: beside server.url, else under the installation's
// base URL (read from the database once, then kept in sharedData).
Result<std::string> BotCgiURL();

// Posts the form to the bot CGI (Basic credentials of server.basicauth).
// The bot CGI's reply, or none beside an error.
Result<std::optional<support::json::object>> RequestToBotCgi(const support::FormValues& params);

}  // namespace kestrova::ai
