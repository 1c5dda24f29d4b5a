// The steps that the HTTP routes share: the batch-host check, the callers'
// check in front of a route, the reading half of the answer-then-process
// routes and the start of their work.
#pragma once

#include <functional>
#include <string_view>

#include "handling/binding.hpp"
#include "handling/event_work.hpp"
#include "handling/http.hpp"
#include "handling/reply.hpp"
#include "handling/route.hpp"
#include "logging/log.hpp"
#include "support/record.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::handling {

// The peer address must be one of node.allowBatchHost. Otherwise answers
// 403 and returns false; the handler must stop.
bool CheckBatchHost(const HttpRequest& req, HttpResponse& res, std::string_view path);

// The check of a route's callers that comes before its handler reads
// anything: the Application routes answer the batch hosts only, unless
// node.event_routes_from is "anyone"; the other classes check in their
// handlers, if at all. False when it answered the request (403).
bool AdmitCallers(Callers callers, const HttpRequest& req, HttpResponse& res,
                  std::string_view path);

// 503 with the envelope's NG body: the background work could not even be
// queued, so the sender must not take the event as accepted.
void AnswerBusy(HttpResponse& res);

// Starts the work of an accepted event on its pool of pools; false when it
// cannot be queued (the caller answers 503). path tags the log lines about
// the event.
[[nodiscard]] bool StartAcceptedWork(tasks::Pools& pools, WorkPool pool, std::string_view path,
                                     EventWork work);

// The reading half of an answer-then-process route whose work takes the
// bound record: binds the request and hands back the work with the record
// (its SessionID replaced by a non-empty "chatSid" cookie). A work that
// returns an error found the database unreachable before it sent anything,
// and is run again with the same record (StartEventWork).
// noCookieFormat: the route's info line for a missing cookie, with one {}
// for the cookie error; work runs with a copy of context (what the feature
// handed its table); dumpFormat: the debug dump of the bound record.
template <support::Record T, class Context>
EventHandler AcceptEvent(RouteName route, fmt::format_string<std::string_view> noCookieFormat,
                         KTError (*work)(const Context&, T&), Context context,
                         fmt::format_string<std::string> dumpFormat = "params:  {}") {
  return [route, noCookieFormat, work, context, dumpFormat](const HttpRequest& req,
                                                            HttpResponse& res) -> EventWork {
    logging::Infof(route.name, "----- action type:  {} -----", route.path);
    auto cookie = SessionCookie(req);
    if (!cookie)
      logging::InfoText(route.path,
                        fmt::vformat(noCookieFormat, fmt::make_format_args(NoCookieError)));
    T params;
    if (auto err = BindRequestParameter(req, params)) {
      AnswerBindingFailure(res, err, route.path);
      return {};
    }
    if (logging::DebugEnabled()) logging::Debugf(dumpFormat, support::PlusV(params));
    if (cookie && !cookie->empty()) params.SessionID = *cookie;
    return [params = std::move(params), work, context]() mutable { return work(context, params); };
  };
}

}  // namespace kestrova::handling
