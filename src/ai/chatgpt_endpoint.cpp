#include "ai/chatgpt_endpoint.hpp"

#include "ai/bot_cgi.hpp"
#include "ai/chatgpt.hpp"
#include "federation/forwarding.hpp"
#include "handling/endpoint.hpp"
#include "logging/log.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::ai {

using handling::HttpRequest;
using handling::HttpResponse;

void relayChatGPT(const RequestParameterWithChatGPT& request) {
  if (federation::NeedSendPushNotification()) {
    auto [response, err] = CommunicateToChatGPT(request);
    if (err) logging::Error("ChatGPT", err, "failed to communicate to ChatGPT");
    // The chat gets a reply whatever happened: the answer, or what failed.
    auto [result, cgiErr] = RequestToBotCgi(CreateParametersForSendingBotMessages(response, request));
    if (cgiErr) logging::Error("ChatGPT", cgiErr, "failed to communicate to ChatBot API");
    return;
  }
  if (federation::NeedRequestToOther(request)) {
    federation::AsyncRequestToOthers(std::string(ChatGPTPath).substr(1), request);
  }
}

void onReceiveChatGPT(const HttpRequest& req, HttpResponse& res) {
  const std::string path = ChatGPTPath;
  logging::Infof("onReceveRequestChatGPT", "----- action type:  {} -----", path);
  if (!handling::CheckBatchHost(req, res, path)) return;

  RequestParameterWithChatGPT params;
  if (auto err = handling::BindRequestParameter(req, params)) {
    handling::AnswerBindingFailure(res, err, path);
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", federation::maskedPlusV(params));

  // An AI call may take a minute: it runs on the relay's own pool, never
  // on the handlers'.
  if (!tasks::AIRelay().TryPost([params = std::move(params)] { relayChatGPT(params); })) {
    handling::AnswerBusy(res);
    return;
  }
  res.JSON(200, handling::CreateOKResponse());
}

}  // namespace kestrova::ai
