/*
 * Maps methods and paths to the HTTP handlers and gives the shared answers for unknown paths, a
 * full task queue and callers that are not permitted. SetUpRouter fills the router passed in; the
 * other functions write straight into the response they are given.
 */
#include "httpapi/router.hpp"

#include "config/args.hpp"
#include "config/config.hpp"
#include "httpapi/service.hpp"

namespace kestrova::httpapi {

namespace {

// Names the optional last argument of Handle, so that the marked rows read plainly.
constexpr bool Blocking = true;

}  // namespace

void SetUpRouter(realtime::Router& router) {
  router.Handle("POST", "/request_modify_connect", onReceiveModifyConnect);
  router.Handle("POST", "/get_connect_state", onReceiveGetConnectState, Blocking);
  router.Handle("POST", "/request_message_read_myself", onReceiveMessageReadMyself);
  router.Handle("POST", "/request_contact_approval_myself", onReceiveContactApprovalMyself);
  router.Handle("POST", "/request_member_approval_myself", onReceiveMemberApprovalMyself);
  router.Handle("POST", "/request_room_invite_myself", onReceiveRoomInviteMyself);
  router.Handle("POST", "/status_check", onReceiveStatusCheck, Blocking);
  // The method is part of a registration, so a path that answers both GET and POST needs two rows.
  router.Handle("GET", "/communication_check", onReceiveCommunicationCheck, Blocking);
  router.Handle("POST", "/communication_check", onReceiveCommunicationCheck, Blocking);
  // Get is consulted only when read() gives a false result; otherwise the development routes stay
  // unregistered.
  bool devApis = !config::args::read() && config::args::Get().UseDevAPIs;
  if (devApis) {
    router.Handle("GET", "/store_check", onReceiveStoreCheck);
    router.Handle("POST", "/store_check", onReceiveStoreCheck);
  }
  router.NoRoute(noRoute);
}

void noRoute(const HttpRequest& req, HttpResponse& res) {
  // An unreadable body changes only the log line; the client gets the same 404, in plain text and
  // not in the JSON envelope.
  auto body = ReadBodyForString(req);
  if (body.err) {
    logging::Infof("", "Unexpected route access. method: [{}] url: [{}] body: [(cannot be analyzed)]",
                   req.Method, req.Path);
  } else {
    logging::Infof("", "Unexpected route access. method: [{}] url: [{}] body: [{}]", req.Method, req.Path,
                   body.value);
  }
  res.Text(404, "404 NotFound");
}

void AnswerBusy(HttpResponse& res) { res.JSON(503, realtime::CreateNGResponse(KTError::New(tasks::BusyText))); }

bool CheckBatchHost(const HttpRequest& req, HttpResponse& res, std::string_view path) {
  // Tested before the list, so that a request without a peer address gets its own error text.
  if (req.RemoteIP.empty()) {
    auto err = KTError::New("clientIP is not found");
    logging::Error(path, err, "");
    res.JSON(403, realtime::CreateNGResponse(err));
    return false;
  }
  // Only req.RemoteIP is compared; the request's headers play no part.
  if (!config::ContainedInAllowBatchHost(req.RemoteIP)) {
    auto err = KTError::Newf("not permitted request error: request_ip:[{}] allowBatchHost:[{}]", req.RemoteIP,
                             support::PlusV(config::GetNode().AllowBatchHost));
    logging::Error(path, err, "");
    res.JSON(403, realtime::CreateNGResponse(err));
    return false;
  }
  return true;
}

}  // namespace kestrova::httpapi
