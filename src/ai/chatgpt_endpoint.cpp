/*
 * Accepts a relay request over HTTP and leaves the slow part to a background pool. acceptChatGPT
 * checks the sender and binds the parameters, then returns a closure; that closure calls
 * RelayChatGPT, which either runs the exchange and posts the result into the chat or hands the
 * request to other servers. Failures of the exchange or the post are only logged, as the HTTP
 * reply does not wait for them.
 */
#include "ai/chatgpt_endpoint.hpp"

#include "ai/bot_cgi.hpp"
#include "ai/chatgpt.hpp"
#include "federation/forwarding.hpp"
#include "handling/endpoint.hpp"
#include "logging/log.hpp"

namespace kestrova::ai {

using handling::HttpRequest;
using handling::HttpResponse;

namespace {

constexpr handling::RouteName chatGPT{"/request_message_for_chatgpt", "onReceveRequestChatGPT"};

}  // namespace

void RelayChatGPT(tasks::Pools& pools, const RequestParameterWithChatGPT& request) {
  if (federation::NeedSendPushNotification()) {
    auto [response, err] = CommunicateToChatGPT(request);
    if (err) logging::Error("ChatGPT", err, "failed to communicate to ChatGPT");
    // The chat gets a reply whatever happened: the answer, or what failed.
    auto [result, cgiErr] =
        RequestToBotCgi(CreateParametersForSendingBotMessages(response, request));
    if (cgiErr) logging::Error("ChatGPT", cgiErr, "failed to communicate to ChatBot API");
    return;
  }
  // A server that neither delivers nor has to forward drops the request here without a log line.
  if (federation::NeedRequestToOther(request)) {
    federation::AsyncRequestToOthers(pools, chatGPT.ForwardPath(), request);
  }
}

namespace {

// An AI call may take a minute: the work runs on the relay's own pool,
// never on the handlers'.
handling::EventWork acceptChatGPT(const services::Services& services, const HttpRequest& req,
                                  HttpResponse& res) {
  const std::string path(chatGPT.path);
  logging::Infof(chatGPT.name, "----- action type:  {} -----", path);
  if (!handling::CheckBatchHost(req, res, path)) return {};

  RequestParameterWithChatGPT params;
  if (auto err = handling::BindRequestParameter(req, params)) {
    handling::AnswerBindingFailure(res, err, path);
    return {};
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", federation::MaskedPlusV(params));
  // params moves into the closure because the handler's locals are gone when it runs; pools is
  // held by reference and must outlive the queued work. RelayChatGPT logs its own failures, so the
  // closure has no error to return.
  return [&pools = services.tasks, params = std::move(params)]() -> KTError {
    RelayChatGPT(pools, params);
    return {};
  };
}

}  // namespace

std::vector<handling::HttpRoute> HttpRoutes(const services::Services& services) {
  return {{"POST", chatGPT,
           handling::AnswerThenProcess(services::Bind(services, &acceptChatGPT),
                                       handling::WorkPool::AIRelay),
           handling::Callers::BatchHosts, handling::Face::Internal}};
}

}  // namespace kestrova::ai
