// The HTTP API: the route table, the answer to unknown routes, and the
// shared steps of the event routes (batch-host check, answer-then-process).
#pragma once

#include "httpapi/binding.hpp"
#include "logging/log.hpp"
#include "realtime/http_router.hpp"
#include "realtime/reply.hpp"
#include "support/record.hpp"
#include "tasks/task_pool.hpp"

#include <functional>
#include <string_view>

namespace kestrova::httpapi {

// Registers every route and the not-found answer; "/store_check" only
// when the process was started with -use-dev-apis.
void SetUpRouter(realtime::Router& router);

void noRoute(const HttpRequest& req, HttpResponse& res);

// The peer address must be one of node.allowBatchHost. Otherwise answers
// 403 and returns false; the handler must stop.
bool CheckBatchHost(const HttpRequest& req, HttpResponse& res, std::string_view path);

// 503 with the envelope's NG body: the background work could not even be
// queued, so the sender must not take the event as accepted.
void AnswerBusy(HttpResponse& res);

// Bind, answer {"result":"ok"} at once, then run work on a task of its own
// with the record (its SessionID replaced by a non-empty "chatSid" cookie);
// 503 when the task cannot be queued.
// noCookieFormat: the route's info line for a missing cookie, with one {}
// for the cookie error.
template <support::Record T>
void AnswerThenProcess(const HttpRequest& req, HttpResponse& res, std::string_view handlerName,
                       std::string_view path, fmt::format_string<std::string_view> noCookieFormat,
                       std::function<void(T)> work) {
  logging::Infof(handlerName, "----- action type:  {} -----", path);
  auto cookie = SessionCookie(req);
  if (!cookie) logging::Infof(path, noCookieFormat, NoCookieError);
  T params;
  if (auto err = BindRequestParameter(req, params)) {
    res.JSON(200, realtime::CreateNGResponseWithLog(err, std::nullopt, path, ""));
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf("params:  {}", support::PlusV(params));
  if (cookie && !cookie->empty()) params.SessionID = *cookie;
  if (!tasks::TryStart([params = std::move(params), work = std::move(work)]() mutable { work(std::move(params)); })) {
    AnswerBusy(res);
    return;
  }
  res.JSON(200, realtime::CreateOKResponse());
}

}  // namespace kestrova::httpapi
