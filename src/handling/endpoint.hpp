// The steps that the HTTP event routes share: the batch-host check and
// answer-then-process.
#pragma once

#include "handling/binding.hpp"
#include "handling/event_work.hpp"
#include "handling/http.hpp"
#include "handling/reply.hpp"
#include "logging/log.hpp"
#include "support/record.hpp"
#include "tasks/task_pool.hpp"

#include <functional>
#include <string_view>

namespace kestrova::handling {

// The peer address must be one of node.allowBatchHost. Otherwise answers
// 403 and returns false; the handler must stop.
bool CheckBatchHost(const HttpRequest& req, HttpResponse& res, std::string_view path);

// 503 with the envelope's NG body: the background work could not even be
// queued, so the sender must not take the event as accepted.
void AnswerBusy(HttpResponse& res);

// Bind, answer {"result":"ok"} at once, then run work on a task of its own
// with the record (its SessionID replaced by a non-empty "chatSid" cookie);
// 503 when the task cannot be queued. A work that returns an error found
// the database unreachable before it sent anything, and is run again with
// the same record (StartEventWork).
// noCookieFormat: the route's info line for a missing cookie, with one {}
// for the cookie error; dumpFormat: the debug dump of the bound record.
template <support::Record T>
void AnswerThenProcess(const HttpRequest& req, HttpResponse& res, std::string_view handlerName,
                       std::string_view path, fmt::format_string<std::string_view> noCookieFormat,
                       std::function<KTError(T&)> work,
                       fmt::format_string<std::string> dumpFormat = "params:  {}") {
  logging::Infof(handlerName, "----- action type:  {} -----", path);
  auto cookie = SessionCookie(req);
  if (!cookie) logging::InfoText(path, fmt::vformat(noCookieFormat, fmt::make_format_args(NoCookieError)));
  T params;
  if (auto err = BindRequestParameter(req, params)) {
    AnswerBindingFailure(res, err, path);
    return;
  }
  if (logging::DebugEnabled()) logging::Debugf(dumpFormat, support::PlusV(params));
  if (cookie && !cookie->empty()) params.SessionID = *cookie;
  if (!StartEventWork(path, [params = std::move(params), work = std::move(work)]() mutable { return work(params); })) {
    AnswerBusy(res);
    return;
  }
  res.JSON(200, CreateOKResponse());
}

}  // namespace kestrova::handling
