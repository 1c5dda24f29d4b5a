/*
 * Decides whether a caller may use a route, and hands accepted work to a pool. A check that
 * refuses a request has already answered it, so its handler must not write another answer; a false
 * from StartAcceptedWork leaves the answer to the caller.
 */
#include "handling/endpoint.hpp"

#include "config/config.hpp"

namespace kestrova::handling {

void AnswerBusy(HttpResponse& res) {
  res.JSON(503, CreateNGResponse(KTError::New(tasks::BusyText)));
}

bool CheckBatchHost(const HttpRequest& req, HttpResponse& res, std::string_view path) {
  if (req.RemoteIP.empty()) {
    auto err = KTError::New("clientIP is not found");
    logging::Error(path, err, "");
    res.JSON(403, CreateNGResponse(err));
    return false;
  }
  if (!config::ContainedInAllowBatchHost(req.RemoteIP)) {
    auto err = KTError::Newf("not permitted request error: request_ip:[{}] allowBatchHost:[{}]",
                             req.RemoteIP, support::PlusV(config::GetNode().AllowBatchHost));
    logging::Error(path, err, "");
    res.JSON(403, CreateNGResponse(err));
    return false;
  }
  return true;
}

bool AdmitCallers(Callers callers, const HttpRequest& req, HttpResponse& res,
                  std::string_view path) {
  if (callers != Callers::Application || config::EventRoutesOpenToAnyone()) return true;
  return CheckBatchHost(req, res, path);
}

// Work for Events may be run again after an error; on AIRelay it runs once and its error is
// dropped.
bool StartAcceptedWork(tasks::Pools& pools, WorkPool pool, std::string_view path, EventWork work) {
  switch (pool) {
    case WorkPool::Events:
      return StartEventWork(pools, path, std::move(work));
    case WorkPool::AIRelay:
      // Nothing of the relay waits for the database: no retry to run.
      return pools.AIRelay().TryPost([work = std::move(work)] { (void)work(); });
  }
  // Reached only by a value with no case above; the work is then not started.
  return false;
}

}  // namespace kestrova::handling
