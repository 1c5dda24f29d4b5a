/*
 * Turns an AI answer into the form the chat application accepts and posts it there.
 * CreateParametersForSendingBotMessages chooses the text and does no I/O; RequestToBotCgi takes
 * the finished form, asks BotCgiURL for the address and sends it. The address is worked out anew
 * for each post, from the configured server first, then the base kept in sharedData, then the
 * database, and is checked as a whole before use.
 */
#include "ai/bot_cgi.hpp"

#include "config/config.hpp"
#include "db/db.hpp"
#include "outbound/client.hpp"

#include <boost/url/parse.hpp>

namespace kestrova::ai {

namespace {

constexpr std::string_view botProgram = "chatBot.cgi";

// server.url names a program of the main application (or its directory);
// the bot CGI lives in the same directory. A URL that names only a host
// stands for the host's root: cutting at its last slash would leave
// "scheme://" and make "chatBot.cgi" the host.
std::string directoryOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && parsed->has_authority() && parsed->encoded_path().empty() && !parsed->has_query() &&
      !parsed->has_fragment()) {
    return url + "/";
  }
  // A value ending in "/cgi/main.cgi" gives a base ending in "/cgi/", and one that already ends
  // with a slash is unchanged. Text without any slash gives an empty base, which BotCgiURL then
  // rejects because "chatBot.cgi" alone has no scheme.
  auto slash = url.rfind('/');
  return slash == std::string::npos ? std::string() : url.substr(0, slash + 1);
}

Result<std::string> baseAddress() {
  if (const auto& server = config::GetWebServer(); server && !server->Url.empty()) {
    return {directoryOf(server->Url), {}};
  }
  if (auto cached = config::sharedData::GetBaseURL(); !cached.empty()) return {cached, {}};
  auto [path, err] = db::FetchFullBrowserPath();
  // Nothing is cached on failure, so the next call asks the database again.
  if (err) return {"", err.AddErrorTrace("failed to fetch Kestrova Basic URL")};
  // The stored base URL may or may not end with its slash.
  std::string base = path.ends_with('/') ? path : path + "/";
  config::sharedData::SetBaseURL(base);
  return {base, {}};
}

}  // namespace

support::FormValues CreateParametersForSendingBotMessages(const ResponseChatGPTParameter& response,
                                                          const RequestParameterWithChatGPT& request) {
  std::string message;
  // An error text wins over any answer, and an error without text falls through to the answer.
  // Only the first choice is looked at. Each branch tests for emptiness, so the posted message is
  // never empty.
  if (response.ErrorInfo && !response.ErrorInfo->Message.empty()) {
    message = response.ErrorInfo->Message;
  } else if (!response.AnswerList.empty() && !response.AnswerList.front().Message.Content.empty()) {
    message = response.AnswerList.front().Message.Content;
  } else if (!response.Content.empty()) {
    message = response.Content;
  } else {
    message = InvalidResponseMessage;
  }
  return support::FormValues{
      {"action", {request.ChatType == "group" ? "send_message_to_room" : "send_message_to_contact"}},
      {"access_token", {request.AccessToken}},
      {"room_id", {request.ChatID}},
      {"message", {std::move(message)}},
      {"user_id", {request.CreatedBy}},
      {"reference_id", {request.MessageID}},
  };
}

Result<std::string> BotCgiURL() {
  auto [base, err] = baseAddress();
  if (err) return {"", err};
  std::string url = base + std::string(botProgram);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return {"", KTError::Newf("invalid url. Check the value of server.url in default.json. "
                              "server.url:[{}] error:[{}]",
                              url, parsed.error().message())};
  }
  // parse_uri_reference also accepts relative references: "/cgi/chatBot.cgi" parses but names no
  // server to post to, so scheme and host are required separately.
  if (!parsed->has_scheme() || parsed->host().empty()) {
    return {"", KTError::Newf("invalid url. Check the value of server.url in default.json. server.url:[{}]",
                              url)};
  }
  return {std::move(url), {}};
}

Result<std::optional<support::json::object>> RequestToBotCgi(const support::FormValues& params) {
  auto [url, err] = BotCgiURL();
  if (err) return {std::nullopt, err};
  auto posted = outbound::PostToCgi(url, params);
  if (posted.err) {
    // The form holds the access token, so it enters the error text only through MaskSecrets.
    return {std::move(posted.result),
            posted.err.AddErrorTrace("failed CGI request. url:[{}] request_parameters:[{}]", url,
                                     support::PlusV(outbound::MaskSecrets(params)))};
  }
  return {std::move(posted.result), {}};
}

}  // namespace kestrova::ai
