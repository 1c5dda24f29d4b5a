#include "support/mask.hpp"

#include <algorithm>

namespace kestrova::support {

bool IsSecretKey(std::string_view key) {
  return std::find(SecretKeys.begin(), SecretKeys.end(), key) != SecretKeys.end();
}

namespace {

constexpr auto npos = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where the text right after a secret key and the character that must
// follow it begins, or npos.
std::size_t afterSecretKey(std::string_view text, std::size_t at, char follow) {
  for (auto key : SecretKeys) {
    if (text.substr(at, key.size()) == key && at + key.size() < text.size() && text[at + key.size()] == follow) {
      return at + key.size() + 1;
    }
  }
  return npos;
}

// Each pass walks the text once, copying it and replacing the values it
// recognises. Where a place does not fit, the walk goes on past it without
// going over the same bytes again, which keeps every pass linear.

// "key" <blanks> : <blanks> "value, \" escapes and all"
std::string maskJson(std::string_view text) {
  std::string out;
  std::size_t copied = 0, pos = 0;
  while (pos < text.size()) {
    auto quote = text.find('"', pos);
    if (quote == npos) break;
    pos = quote + 1;
    auto i = afterSecretKey(text, quote + 1, '"');
    if (i == npos) continue;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    std::size_t valueStart = i, j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    // A value that never closes: every later one would start inside it and
    // read the same escapes to the same end, so none closes either.
    if (j >= text.size()) break;
    out.append(text.substr(copied, valueStart - copied)).append("\"").append(SecretMask).append("\"");
    copied = pos = j + 1;
  }
  return out.append(text.substr(copied));
}

// key=value up to the next &, where key begins the text or follows & or ?.
std::string maskForm(std::string_view text) {
  std::string out;
  std::size_t copied = 0, keyAt = 0;
  for (;;) {
    std::size_t scanFrom = keyAt;
    if (auto valueStart = afterSecretKey(text, keyAt, '='); valueStart != npos) {
      auto valueEnd = std::min(text.find('&', valueStart), text.size());
      out.append(text.substr(copied, valueStart - copied)).append(SecretMask);
      copied = scanFrom = valueEnd;
    }
    auto separator = text.find_first_of("&?", scanFrom);
    if (separator == npos) break;
    keyAt = separator + 1;
  }
  return out.append(text.substr(copied));
}

// name="key"<rest of the line>\r\n, header lines\r\n, \r\n, then the value
// up to the next \r.
std::string maskParts(std::string_view text) {
  std::string out;
  std::size_t copied = 0, pos = 0;
  // The \r\n ending the line that starts at from, or npos with the place
  // where the line ends some other way (a lone \r or \n, the end).
  auto lineEnd = [&](std::size_t from, std::size_t& brokeAt) {
    auto stop = text.find_first_of("\r\n", from);
    if (stop != npos && text.substr(stop, 2) == "\r\n") return stop;
    brokeAt = stop == npos ? text.size() : stop;
    return npos;
  };
  while (pos < text.size()) {
    auto at = text.find("name=\"", pos);
    if (at == npos) break;
    pos = at + 1;
    auto i = afterSecretKey(text, at + 6, '"');
    if (i == npos) continue;
    std::size_t brokeAt = npos, valueStart = npos;
    for (auto end = lineEnd(i, brokeAt); end != npos;) {
      std::size_t next = end + 2;
      if (text.substr(next, 2) == "\r\n") {
        valueStart = next + 2;
        break;
      }
      end = lineEnd(next, brokeAt);
      if (end == next) {  // cannot happen: a line that is only \r\n ended the headers
        brokeAt = next;
        end = npos;
      }
    }
    if (valueStart == npos) {
      // Any later name on these lines runs into the same broken line.
      pos = std::max(pos, brokeAt);
      continue;
    }
    auto valueEnd = std::min(text.find('\r', valueStart), text.size());
    out.append(text.substr(copied, valueStart - copied)).append(SecretMask);
    copied = pos = valueEnd;
  }
  return out.append(text.substr(copied));
}

}  // namespace

std::string MaskRawText(std::string_view raw) { return maskParts(maskForm(maskJson(raw))); }

}  // namespace kestrova::support
