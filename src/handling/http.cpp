/*
 * Searches a request's headers and cookies and fills the in-memory response. Lookups scan the
 * header list in arrival order and return copies. The two writers may overwrite each other until
 * AnswerNow sets answered_, which freezes the answer.
 */
#include "handling/http.hpp"

#include "support/text.hpp"

namespace kestrova::handling {

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (support::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::Cookie(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (!support::EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = support::TrimBlanks(rest.substr(0, semi));
      // Shrink rest before the checks below, because each continue relies on it for progress. For
      // a=1; b="x" the passes see a=1, then b="x", and a lookup of b yields x.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names must match exactly, case included, unlike header names.
      if (support::TrimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = support::TrimBlanks(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

void HttpResponse::JSON(int status, const support::json::object& body) {
  if (answered_) return;
  Status = status;
  ContentType = "application/json; charset=utf-8";
  Body = support::EncodeMap(body);
}

void HttpResponse::Text(int status, std::string body) {
  if (answered_) return;
  Status = status;
  ContentType = "text/plain; charset=utf-8";
  Body = std::move(body);
}

void HttpResponse::AnswerNow() {
  if (answered_) return;
  answered_ = true;
  if (!SendEarly) return;
  auto send = std::move(SendEarly);
  SendEarly = nullptr;
  HttpResponse answer;
  answer.Status = Status == 0 ? 200 : Status;
  answer.ContentType = ContentType;
  // Body is moved out and no longer usable here, while Errors is copied and stays readable.
  answer.Body = std::move(Body);
  answer.Errors = Errors;
  send(std::move(answer));
}

}  // namespace kestrova::handling
