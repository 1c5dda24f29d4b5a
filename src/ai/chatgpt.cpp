/*
 * Runs one exchange with an AI service, from the application's conversation text to a decoded
 * answer. CommunicateToChatGPT decodes and reverses the conversation, lets PostToChatGPT encode
 * and send it, then decodes the reply; each step that fails leaves through failure(), so the chat
 * text and the logged error are made together. SelectServiceFormat is asked twice per request,
 * once for the body format and once for the authorisation header.
 */
#include "ai/chatgpt.hpp"

#include "config/config.hpp"
#include "logging/log.hpp"
#include "outbound/client.hpp"
#include "support/mask.hpp"
#include "support/text.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace kestrova::ai {

namespace {

// Wherever a message would name the API key.
constexpr std::string_view maskedKey = support::SecretMask;

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so each char goes in as unsigned
  // char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The URL's host without port or IPv6 brackets, in lower case (host names
// are case-insensitive); none when the URL does not parse.
std::optional<std::string> hostOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  return lower(parsed->host_address());
}

// The conversation as the application sends it. null is no conversation.
KTError decodeMessages(std::string_view text, std::vector<MessageArrParameterForChatGPT>& out) {
  auto [v, err] = support::Parse(text);
  if (err) return err;
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return KTError::Newf("json: cannot unmarshal {} into Go value of type []{}", support::KindName(v),
                         MessageArrParameterForChatGPT::RecordName);
  }
  for (const auto& e : v.get_array()) {
    MessageArrParameterForChatGPT message;
    // A null entry is kept as a message with no role and no content rather than dropped.
    if (!e.is_null()) {
      // Entries decoded before the bad one stay in out; CommunicateToChatGPT discards the whole
      // body on an error.
      if (auto derr = support::DecodeRecordValue(e, message)) return derr;
    }
    out.push_back(std::move(message));
  }
  return {};
}

// An answer of null decodes to an empty answer, as any JSON decoder reads
// null into a record.
KTError decodeResponse(std::string_view text, ResponseChatGPTParameter& out) {
  auto [v, err] = support::Parse(text);
  if (err) return err;
  if (v.is_null()) return {};
  return support::DecodeRecordValue(v, out);
}

// answer is the text the chat shows, and err goes to the log. They may differ: for an unreadable
// reply the chat gets only the parser's message, while err also carries the URL, the status and
// the raw response.
Result<ResponseChatGPTParameter> failure(std::string answer, KTError err) {
  ResponseChatGPTParameter response;
  response.ErrorInfo.emplace();
  response.ErrorInfo->Message = std::move(answer);
  return {std::move(response), std::move(err)};
}

}  // namespace

ServiceFormat SelectServiceFormat(const std::string& url, const std::string& botType) {
  ServiceFormat format;
  auto host = hostOf(url);
  if (host) {
    format.Ulmar = host->ends_with(lower(config::GetUlmarDomain()));
    format.AzureHeader = host->find(lower(config::GetAzureOpenAIDomain())) != std::string::npos;
  }
  // The bot type can only switch Ulmar on. The header still follows the host alone, so the two
  // flags are independent and may both be set.
  if (botType == "ulmar") format.Ulmar = true;
  return format;
}

RequestUlmarParameter ToUlmarParameter(const RequestChatGPTParameter& body) {
  RequestUlmarParameter ulmar;
  ulmar.Stream = body.Stream;
  ulmar.Messages.reserve(body.Messages.size());
  for (const auto& message : body.Messages) {
    MessageParameterForChatGPT plain{message.Role, {}};
    for (const auto& item : message.Content) {
      // Items "a", an image and "b" give "ab". A message of images alone is still sent, with empty
      // content, so the number of messages and their roles stay the same.
      if (item.Type == "text") plain.Content += item.Text;
    }
    ulmar.Messages.push_back(std::move(plain));
  }
  return ulmar;
}

PostToChatGPTResult PostToChatGPT(const RequestChatGPTParameter& body,
                                  const RequestParameterWithChatGPT& request, bool isUlmar) {
  const std::string& url = request.ChatGPTUrl;
  if (logging::DebugEnabled()) {
    logging::Debugf("request parameters to ChatGPT. url:[{}] api_key:[{}] request_parameters:[{}]", url,
                    maskedKey, support::PlusV(body));
  }

  std::string data;
  // An encoding exception becomes an error value here, since CommunicateToChatGPT catches nothing
  // and the chat would otherwise get no reply.
  try {
    data = isUlmar ? support::EncodeRecord(ToUlmarParameter(body)) : support::EncodeRecord(body);
  } catch (const std::exception& e) {
    return {std::nullopt, 0,
            KTError::Newf("failed to parse request parameters: parameters:[{}] error:[{}]",
                          support::PlusV(body), e.what())};
  }

  // Parsed only to turn away a malformed URL before anything is sent; the post itself uses the
  // text as given.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return {std::nullopt, 0,
            KTError::Newf("failed to prepare POST request: url:[{}] data:[{}] error:[{}]", url, data,
                          parsed.error().message())};
  }
  outbound::Header headers;
  headers["Content-Type"] = {"application/json"};
  if (SelectServiceFormat(url, request.BotType).AzureHeader) {
    headers["api-key"] = {request.ChatGPTApikey};
  } else {
    headers["Authorization"] = {"Bearer " + request.ChatGPTApikey};
  }

  auto response = outbound::PostJSONWithAIClient(url, headers, data);
  if (response.err) {
    return {std::nullopt, 0, KTError::Newf("HTTP request failed: error:[{}]", response.err.Error())};
  }
  // The service did answer, so its status is kept, unlike the failures above, which report 0.
  if (response.bodyErr) {
    return {std::nullopt, response.Status,
            KTError::Newf("failed to get the content of the response: error:[{}]",
                          response.bodyErr.Error())};
  }
  return {std::move(response.Body), response.Status, {}};
}

Result<ResponseChatGPTParameter> CommunicateToChatGPT(const RequestParameterWithChatGPT& request) {
  RequestChatGPTParameter body;
  body.Model = request.ChatGPTModel;
  if (auto perr = decodeMessages(request.Messages, body.Messages)) {
    auto err = KTError::Newf("json parse error: Message:[{}] error:[{}]", request.Messages, perr.Error());
    return failure(err.Error(), err);
  }
  // The application lists the conversation newest first; the services read
  // it in the order it was written.
  std::reverse(body.Messages.begin(), body.Messages.end());

  bool isUlmar = SelectServiceFormat(request.ChatGPTUrl, request.BotType).Ulmar;
  auto posted = PostToChatGPT(body, request, isUlmar);
  if (!posted.body) {
    auto err = posted.err.AddErrorTrace("failed to request ChatGPT request_parameter:[{}]",
                                        support::PlusV(body));
    return failure(err.Error(), err);
  }
  const std::string& answer = *posted.body;
  if (logging::DebugEnabled()) logging::Debugf("response from ChatGPT. response_data:[{}]", answer);

  ResponseChatGPTParameter response;
  // Decoding comes before the status check, so a 502 with an HTML page ends here and the chat sees
  // the parse error; the status appears only in the log.
  if (auto perr = decodeResponse(answer, response)) {
    auto err = KTError::Newf(
        "it could not be analysed as a response from ChatGPT. url:[{}] api_key:[{}] status:[{}] "
        "response:[{}] error:[{}]",
        request.ChatGPTUrl, maskedKey, posted.status, answer, perr.Error());
    return failure(perr.Error(), err);
  }
  // OpenAI and Azure report their errors in the answer's "error" object,
  // which reaches the chat as it is; Ulmar's only sign may be the status.
  if (isUlmar && posted.status != 200) {
    auto err = KTError::Newf("An error from ulmar detected. url:[{}] api_key:[{}] status:[{}] response:[{}]",
                             request.ChatGPTUrl, maskedKey, posted.status, answer);
    // A 503 gives "server error detected. code:[503]"; whatever was decoded from the reply is
    // dropped for this fresh response.
    return failure(fmt::format("server error detected. code:[{}]", posted.status), err);
  }
  return {std::move(response), {}};
}

}  // namespace kestrova::ai
