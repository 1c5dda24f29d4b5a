#include "support/mask.hpp"

#include "support/text.hpp"

#include <algorithm>

namespace kestrova::support {

bool IsSecretKey(std::string_view key) {
  if (key.size() > MaxSecretKeySize) return false;
  return std::any_of(SecretKeys.begin(), SecretKeys.end(), [&](std::string_view k) { return EqualFold(k, key); });
}

namespace {

constexpr auto npos = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A key as the binding will see it, decoded character by character; only
// as much of it as a secret key can hold, so that looking at any place of
// the text costs a bounded number of steps.
class DecodedKey {
 public:
  // False once the key is too long to be a secret one.
  bool Push(char c) {
    if (size_ == MaxSecretKeySize) {
      tooLong_ = true;
      return false;
    }
    chars_[size_++] = c;
    return true;
  }
  bool Secret() const { return !tooLong_ && IsSecretKey(std::string_view(chars_, size_)); }

 private:
  char chars_[MaxSecretKeySize];
  std::size_t size_ = 0;
  bool tooLong_ = false;
};

// What a non-ASCII character decodes to here: no secret key holds it.
constexpr char NotAKeyCharacter = '\x80';

// A JSON string from at (right after its opening quote): where it ends
// (past its closing quote), when the string, its escapes decoded, is a secret key; else
// npos.
std::size_t jsonSecretKeyEnd(std::string_view text, std::size_t at) {
  DecodedKey key;
  std::size_t i = at;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') return key.Secret() ? i + 1 : npos;
    if (c != '\\') {
      if (!key.Push(c)) return npos;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return npos;
    char e = text[i + 1];
    i += 2;
    if (e == 'u') {
      if (i + 4 > text.size()) return npos;
      int code = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        int h = hexValue(text[i + k]);
        if (h < 0) return npos;
        code = code * 16 + h;
      }
      i += 4;
      c = code < 0x80 ? static_cast<char>(code) : NotAKeyCharacter;
    } else {
      // \" \\ \/ stand for themselves; the letters for controls, which no
      // key holds either.
      c = e == '"' || e == '\\' || e == '/' ? e : NotAKeyCharacter;
    }
    if (!key.Push(c)) return npos;
  }
  return npos;
}

// A form key from at: where its value starts (past the '='), when the key,
// its %XX escapes decoded, is a secret key; else npos.
std::size_t formSecretValueStart(std::string_view text, std::size_t at) {
  DecodedKey key;
  std::size_t i = at;
  while (i < text.size()) {
    char c = text[i];
    if (c == '=') return key.Secret() ? i + 1 : npos;
    if (c == '&') return npos;
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      c = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 3;
    } else {
      if (c == '+') c = ' ';
      ++i;
    }
    if (!key.Push(c)) return npos;
  }
  return npos;
}

// The value of a part's name parameter from at (right after "name="), as
// the multipart reader takes it: quoted, or up to the next ';' or the line
// end. Where the value ends (past its closing quote), when it is a secret
// key; else npos.
std::size_t partSecretNameEnd(std::string_view text, std::size_t at) {
  DecodedKey key;
  bool quoted = at < text.size() && text[at] == '"';
  std::size_t i = quoted ? at + 1 : at;
  while (i < text.size()) {
    char c = text[i];
    if (quoted && c == '"') return key.Secret() ? i + 1 : npos;
    if (c == '\r' || c == '\n') break;
    if (!quoted && (c == ';' || c == ' ')) break;
    if (!key.Push(c)) return npos;
    ++i;
  }
  if (quoted) return npos;
  return key.Secret() ? i : npos;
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
    auto i = jsonSecretKeyEnd(text, quote + 1);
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
    if (auto valueStart = formSecretValueStart(text, keyAt); valueStart != npos) {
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

// name="key" (or name=key, "name" in any case)<rest of the line>\r\n,
// header lines\r\n, \r\n, then the value up to the next \r.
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
    auto eq = text.find('=', pos);
    if (eq == npos) break;
    pos = eq + 1;
    if (eq < 4 || !EqualFold(text.substr(eq - 4, 4), "name")) continue;
    auto i = partSecretNameEnd(text, eq + 1);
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
