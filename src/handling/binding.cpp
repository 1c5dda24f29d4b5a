/*
 * Turns a request's body and query string into form values, and binding failures into errors and
 * HTTP answers. For a body that is not JSON, BindRequestParameter calls detail::formValues, which
 * picks a parser by media type and then appends the query's values. The parsers charge what they
 * store to the budget that BindRequestParameter has put in scope. A budget that stops the binding
 * becomes an error whose kind BindingStatus maps to 413 or 503; other failures are answered with
 * 200.
 */
#include "handling/binding.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "handling/reply.hpp"
#include "metrics/registry.hpp"
#include "support/mask.hpp"
#include "support/text.hpp"

namespace kestrova::handling {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass: "a%2Fb+c" becomes "a/b c". The output is never longer than the input, so
// one reserve is enough.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The length test comes first so that s[i + 1] and s[i + 2] are read only when they exist; a
      // trailing "%4" is an error.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return {{}, KTError::Newf("invalid URL escape \"{}\"", bad)};
      }
      // "%2F" gives 2 * 16 + 15 = 47, the code of '/'. The loop's own ++i then steps over the last
      // character of the escape.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return {std::move(out), {}};
}

// Goes on past bad pairs and returns the first error met, so out may hold values even on failure;
// formValues drops them then.
KTError parseQuery(std::string_view text, support::FormValues& out) {
  KTError first;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // A pair with a semicolon is refused whole, not split there: in "a=1;b=2&c=3" only c is
    // stored.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = KTError::New("invalid semicolon separator in query");
      continue;
    }
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    // Only the first "=" splits: "a=b=c" gives key a and value "b=c", while "a" alone gives an
    // empty value.
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key.err || value.err) {
      if (!first) first = key.err ? key.err : value.err;
      continue;
    }
    // Each value with its slot, each new key with its map node: a form of
    // many empty values is charged like a JSON list of them.
    support::ChargeCurrent(sizeof(std::string) + support::StringHeap(value.value.size()));
    // A repeated key keeps its list, so "a=1&a=2" ends as a with 1 and 2, in that order.
    auto [it, added] = out.try_emplace(std::move(key.value));
    if (added) support::ChargeCurrent(96 + support::StringHeap(it->first.size()));
    it->second.push_back(std::move(value.value));
  }
  return first;
}

// A media-type parameter (boundary="..."), unquoted.
std::string contentTypeParam(const std::string& header, std::string_view name) {
  // Text before the first semicolon is skipped, and the first matching name wins, whatever its
  // case. An absent parameter and an empty one both come back as an empty string.
  std::string_view rest = header;
  auto semi = rest.find(';');
  while (semi != std::string_view::npos) {
    rest = rest.substr(semi + 1);
    semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (!support::EqualFold(item.substr(0, eq), name)) continue;
    std::string_view value = item.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

KTError parseMultipart(const HttpRequest& req, support::FormValues& out) {
  std::string boundary = contentTypeParam(req.Header("Content-Type").value_or(""), "boundary");
  if (boundary.empty()) return KTError::New("no multipart boundary param in Content-Type");
  std::string delimiter = "--" + boundary;
  std::string_view body = req.Body;
  auto pos = body.find(delimiter);
  if (pos == std::string_view::npos) return KTError::New("multipart: NextPart: EOF");
  // From here on, each turn of the loop starts with body just past a delimiter. Whatever came
  // before the first one is ignored.
  body = body.substr(pos + delimiter.size());
  while (true) {
    if (body.starts_with("--")) return {};  // the closing delimiter
    if (!body.starts_with("\r\n")) return KTError::New("multipart: NextPart: EOF");
    body.remove_prefix(2);
    auto headerEnd = body.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) return KTError::New("multipart: NextPart: EOF");
    std::string_view headers = body.substr(0, headerEnd);
    body = body.substr(headerEnd + 4);
    // The line break before a delimiter belongs to the delimiter, so it is searched for with it
    // and left out of content.
    auto next = body.find("\r\n" + delimiter);
    if (next == std::string_view::npos) return KTError::New("multipart: NextPart: EOF");
    std::string_view content = body.substr(0, next);
    body = body.substr(next + 2 + delimiter.size());
    std::string name, filename;
    bool hasFilename = false;
    std::string_view rest = headers;
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (!support::EqualFold(line.substr(0, colon), "Content-Disposition")) continue;
      std::string disposition(line.substr(colon + 1));
      name = contentTypeParam(disposition, "name");
      filename = contentTypeParam(disposition, "filename");
      // Looks at the raw text because contentTypeParam cannot tell an empty filename from a
      // missing one: a part with filename="" still counts as a file.
      hasFilename = disposition.find("filename=") != std::string::npos;
    }
    // File parts are not form values.
    if (!name.empty() && !hasFilename) {
      support::ChargeCurrent(96 + sizeof(std::string) + support::StringHeap(content.size()));
      out[name].emplace_back(content);
    }
  }
}

}  // namespace

std::string detail::mediaType(const HttpRequest& req) {
  auto header = req.Header("Content-Type");
  if (!header) return {};
  std::string_view v = *header;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return support::ToLower(v);
}

Result<support::FormValues> detail::formValues(const HttpRequest& req) {
  support::FormValues values;
  std::string type = detail::mediaType(req);
  KTError err;
  if (type.empty() || type == "application/x-www-form-urlencoded") {
    err = parseQuery(req.Body, values);
  } else if (type == "multipart/form-data") {
    err = parseMultipart(req, values);
  }
  if (err) return {{}, err};
  support::FormValues query;
  if (auto qerr = parseQuery(req.Query, query)) return {{}, qerr};
  for (auto& [k, v] : query) {
    // Body values stay ahead of query values under the same key: a=1 in the body and a=2 in the
    // query give 1, then 2.
    auto& dst = values[k];
    dst.insert(dst.end(), v.begin(), v.end());
  }
  return {std::move(values), {}};
}

std::string MaskRawBody(std::string_view raw) { return support::MaskRawText(raw); }

namespace {

metrics::CounterFamily& refusedBodies() {
  static auto& family = metrics::Registry::Default().AddCounterFamily(
      "kestrova_http_bodies_refused_total",
      "Request bodies refused for memory: parse_limit (answered 413), in_flight (answered 503).",
      {"reason"});
  return family;
}

}  // namespace

void CountRefusedBody(bool inFlight) {
  static auto& parseLimit = refusedBodies().With({"parse_limit"});
  static auto& busy = refusedBodies().With({"in_flight"});
  (inFlight ? busy : parseLimit).Inc();
}

// Call only for a budget that has failed: any state but InFlight, None included, is counted and
// reported as too large. Each call adds one to the metric.
KTError detail::budgetFailure(const support::ParseBudget& budget) {
  bool inFlight = budget.Failed() == support::ParseBudget::Failure::InFlight;
  CountRefusedBody(inFlight);
  // No room among the bodies in flight may pass; a body too dear to decode
  // never will.
  return KTError::Newf("failed to parse request parameters: error:[{}]",
                       support::BudgetError(budget).Error())
      .WithKind(inFlight ? ErrorKind::Unavailable : ErrorKind::TooLarge);
}

int BindingStatus(const KTError& err) {
  if (!err) return 200;
  switch (err.Kind()) {
    case ErrorKind::TooLarge:
      return 413;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::Failure:
      break;
  }
  return 200;
}

void AnswerBindingFailure(HttpResponse& res, const KTError& err, std::string_view path) {
  res.JSON(BindingStatus(err), CreateNGResponseWithLog(err, std::nullopt, path, ""));
}

std::size_t detail::bodyParseLimit() { return config::GetLimits().BodyParseBytes; }

KTError detail::bindingFailure(const HttpRequest& req, const std::string& routerError) {
  auto err = KTError::Newf("failed to parse request parameters: error:[{}]", routerError);
  // Compared as exact text with the read error that BindRequestParameter passes on; rewording
  // either side would add the trace below.
  if (routerError == "http: POST too large") return err;
  if (!req.BodyError.empty())
    return err.AddErrorTrace("raw data getting also failed: error:[{}]", req.BodyError);
  return err.AddErrorTrace("the raw data that failed to parse is as follows: rawData:[{}]",
                           MaskRawBody(req.Body));
}

Result<std::string> ReadBodyForString(const HttpRequest& req) {
  auto header = req.Header("Content-Length");
  std::string text = header.value_or("");
  auto n = support::ParseInt64(text);
  if (!n) {
    return {{},
            KTError::Newf("invalid Content-Length: Content-Length:[{}] error:[strconv.Atoi: "
                          "parsing \"{}\": invalid syntax]",
                          text, text)};
  }
  // Must come before the cast below: -1 as std::size_t would be the largest value of that type.
  if (*n < 0) {
    return {
        {},
        KTError::Newf("invalid Content-Length: Content-Length:[{}] error:[negative value]", text)};
  }
  std::size_t want = static_cast<std::size_t>(*n);
  // The shorter length wins: with a body of 4 bytes, a declared 10 gives all 4 and a declared 2
  // gives the first 2.
  return {req.Body.substr(0, std::min(want, req.Body.size())), {}};
}

std::optional<std::string> SessionCookie(const HttpRequest& req) { return req.Cookie("chatSid"); }

}  // namespace kestrova::handling
