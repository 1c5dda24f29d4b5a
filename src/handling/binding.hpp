// Binding a request to a route's parameter record (JSON, URL-encoded or
// multipart forms), the raw body for logs, and the session cookie.
#pragma once

#include <string>
#include <string_view>

#include "handling/http.hpp"
#include "support/json_budget.hpp"
#include "support/kt_error.hpp"
#include "support/record.hpp"

namespace kestrova::handling {

using handling::HttpRequest;
using handling::HttpResponse;

namespace detail {
// The media type of the request's Content-Type, lower case, without
// parameters; empty when absent.
std::string mediaType(const HttpRequest& req);

// The request's form: URL-encoded or multipart body values (bodies of other
// types add none), then the query string's. On failure, the error text.
Result<support::FormValues> formValues(const HttpRequest& req);

// The binding error with the raw body (secrets masked) or the read failure.
KTError bindingFailure(const HttpRequest& req, const std::string& routerError);
}  // namespace detail

// The raw text with the values of "chatgpt_apikey" and "access_token"
// replaced by the mask, in JSON, URL-encoded and multipart bodies.
std::string MaskRawBody(std::string_view raw);

namespace detail {
// A binding that its memory budget stopped: the error, without the raw
// body (which is what was too large), counted in /metrics.
KTError budgetFailure(const support::ParseBudget& budget);
}  // namespace detail

// Counts a body refused for memory in /metrics: in_flight (no room among
// the bodies being read and parsed at once) or else parse_limit.
void CountRefusedBody(bool inFlight);

// The status to answer a binding failure with: 413 when the body needs
// more memory to decode than one body may take, 503 when the bodies being
// read and parsed at once leave no room for it, 200 otherwise. The answer
// is the NG envelope in every case.
int BindingStatus(const KTError& err);

// Answers a request whose parameters could not be bound: the NG envelope,
// logged under path, with BindingStatus's status.
void AnswerBindingFailure(HttpResponse& res, const KTError& err, std::string_view path);

namespace detail {
// What binding one request may allocate: node.limits.body_parse_mb, out of
// the bodies in flight.
std::size_t bodyParseLimit();
}  // namespace detail

template <support::Record T>
KTError BindRequestParameter(const HttpRequest& req, T& rec) {
  // Everything the decoding allocates is charged here, and given back to
  // the bodies in flight when binding ends: the handler then holds its
  // record, and the body goes with the request.
  support::ParseBudget budget(detail::bodyParseLimit(), &support::BodiesInFlight());
  std::string type = detail::mediaType(req);
  std::string routerError;
  if (!req.BodyError.empty()) {
    routerError = req.BodyError;
  } else if (type == "application/json") {
    if (auto err = support::DecodeRecord(req.Body, rec, budget)) {
      if (budget.Failed() != support::ParseBudget::Failure::None)
        return detail::budgetFailure(budget);
      routerError = req.Body.empty() ? std::string("EOF") : err.Error();
    }
  } else {
    support::BudgetScope scope(budget);
    try {
      auto form = detail::formValues(req);
      if (form.err) {
        routerError = form.err.Error();
      } else if (auto err = support::BindForm(form.value, rec)) {
        routerError = err.Error();
      }
    } catch (const std::bad_alloc&) {
      return detail::budgetFailure(budget);
    }
  }
  if (!routerError.empty()) return detail::bindingFailure(req, routerError);

  auto header = req.Header("Content-Type");
  if (header && *header == "application/x-www-form-urlencoded") {
    // Through JSON once, so that a list field given one JSON array text in
    // a form reads as that array's elements, as a JSON body would.
    std::string text;
    try {
      text = support::EncodeRecord(rec);
    } catch (const std::exception& e) {
      return KTError::Newf("failed to parse data: data:[{}] error:[{}]", support::PlusV(rec),
                           e.what());
    }
    if (!budget.Charge(support::StringHeap(text.size()))) return detail::budgetFailure(budget);
    if (auto err = support::DecodeRecord(text, rec, budget)) {
      if (budget.Failed() != support::ParseBudget::Failure::None)
        return detail::budgetFailure(budget);
      return KTError::Newf("failed to convert to map: json:[{}] error:[{}]", text, err.Error());
    }
  }
  return {};
}

// The body as declared by Content-Length, for logs.
Result<std::string> ReadBodyForString(const HttpRequest& req);

// The "chatSid" cookie; none when the request has no such cookie.
std::optional<std::string> SessionCookie(const HttpRequest& req);

// Go's text for a missing cookie, used in the "no cookie" log lines.
inline constexpr std::string_view NoCookieError = "http: named cookie not present";

}  // namespace kestrova::handling
