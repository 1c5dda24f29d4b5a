#include "logging/session_ids.hpp"

#include <cstring>

#include "support/mask.hpp"

namespace kestrova::logging {

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct Key {
  std::string_view name;  // lower case
  bool secret;            // masked whole; a session id is shortened
};
constexpr Key keys[] = {{"session_id", false},
                        {"sessionid", false},
                        {"chatsid", false},
                        {support::SecretKeys[0], true},
                        {support::SecretKeys[1], true}};
static_assert(support::SecretKeys.size() == 2, "every secret key is in keys");

// The scan looks at the last letter before anything else.
constexpr bool endsSomeKey(char c) {
  for (const Key& key : keys) {
    if (key.name.back() == c) return true;
  }
  return false;
}
constexpr std::size_t keptCharacters = 8;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Where an unquoted value ends: the delimiters of the shapes we print
// (blanks between %+v fields, the brackets and braces around them, form and
// cookie separators, quotes around the whole) and the line end.
bool endsBareValue(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case ']': case '}': case ',': case '&':
    case ';': case '"':
      return true;
    default:
      return false;
  }
}

struct Found {
  std::size_t start = npos;  // npos: no key
  bool secret = false;
};

// The key that ends right before end, standing as a word of its own.
Found keyEndingAt(std::string_view text, std::size_t end) {
  if (end == 0 || !endsSomeKey(lower(text[end - 1]))) return {};
  for (const Key& key : keys) {
    if (end < key.name.size()) continue;
    std::size_t start = end - key.name.size();
    bool same = true;
    for (std::size_t i = 0; i < key.name.size() && same; ++i) {
      same = lower(text[start + i]) == key.name[i];
    }
    if (!same) continue;
    if (start > 0 && isWordByte(static_cast<unsigned char>(text[start - 1]))) continue;
    return {start, key.secret};
  }
  return {};
}

struct Value {
  std::size_t begin = npos;  // npos: no value of a key at this separator
  std::size_t end = 0;
  bool secret = false;
};

// A JSON string's contents from begin: up to the closing quote (a backslash
// escapes the next byte), or up to the line end when the text is cut short.
// Inside a JSON string that holds JSON, the closing quote is written \".
std::size_t jsonStringEnd(std::string_view text, std::size_t i, bool escapedQuotes) {
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') return i;
    if (c == '\\') {
      if (escapedQuotes && i + 1 < text.size() && text[i + 1] == '"') return i;
      i += 2;
      continue;
    }
    if (c == '"' && !escapedQuotes) return i;
    ++i;
  }
  return text.size();
}

// The value that the separator at p (':' or '=') introduces.
Value valueAt(std::string_view text, std::size_t p) {
  const char separator = text[p];
  std::size_t keyEnd = p;
  bool quoted = false, escapedQuotes = false;
  if (separator == ':') {
    // Blanks before the colon only in JSON, after the key's closing quote.
    std::size_t b = p;
    while (b > 0 && isBlank(text[b - 1])) --b;
    if (b > 0 && text[b - 1] == '"') {
      quoted = true;
      --b;
      if (b > 0 && text[b - 1] == '\\') {
        escapedQuotes = true;
        --b;
      }
      keyEnd = b;
    } else if (b != p) {
      return {};
    }
  }
  Found key = keyEndingAt(text, keyEnd);
  if (key.start == npos) return {};
  const std::size_t keyStart = key.start;
  const bool secret = key.secret;

  std::size_t v = p + 1;
  if (!quoted) {
    if (separator == ':' && v < text.size() && text[v] == '[') {
      // name:[value]
      std::size_t end = v + 1;
      while (end < text.size() && text[end] != ']' && text[end] != '\n' && text[end] != '\r') ++end;
      return {v + 1, end, secret};
    }
    std::size_t end = v;
    while (end < text.size() && !endsBareValue(text[end])) ++end;
    return {v, end, secret};
  }

  // A JSON key: its opening quote must be there too.
  if (escapedQuotes ? keyStart < 2 || text.substr(keyStart - 2, 2) != "\\\""
                    : keyStart < 1 || text[keyStart - 1] != '"') {
    return {};
  }
  while (v < text.size() && isJsonSpace(text[v])) ++v;
  if (v >= text.size()) return {};
  if (escapedQuotes) {
    if (text.substr(v, 2) != "\\\"") return {};
    return {v + 2, jsonStringEnd(text, v + 2, true), secret};
  }
  if (text[v] == '"') return {v + 1, jsonStringEnd(text, v + 1, false), secret};
  if ((text[v] >= '0' && text[v] <= '9') || text[v] == '-') {
    std::size_t end = v;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '-' ||
                                 text[end] == '+' || text[end] == '.' || text[end] == 'e' ||
                                 text[end] == 'E')) {
      ++end;
    }
    return {v, end, secret};
  }
  // Prose such as `failed to get "session_id": payload:[...]`.
  return {};
}

// Where the characters past the kept ones start; npos when the value has
// no more than those. Characters are counted in UTF-8.
std::size_t cutPoint(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t characters = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (characters == keptCharacters) return i;
    ++characters;
  }
  return npos;
}

// The next ':' or '=' at or after from.
class SeparatorFinder {
 public:
  explicit SeparatorFinder(std::string_view text)
      : text_(text), colon_(find(':', 0)), equals_(find('=', 0)) {}

  std::size_t Next(std::size_t from) {
    if (colon_ != npos && colon_ < from) colon_ = find(':', from);
    if (equals_ != npos && equals_ < from) equals_ = find('=', from);
    return colon_ < equals_ ? colon_ : equals_;
  }

 private:
  std::size_t find(char c, std::size_t from) const {
    if (from >= text_.size()) return npos;
    const void* hit = std::memchr(text_.data() + from, c, text_.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) : npos;
  }

  std::string_view text_;
  std::size_t colon_;   // the next ':' from where the scan was, or npos
  std::size_t equals_;  // the same for '='
};

}  // namespace

bool RedactForPlainLog(std::string_view text, std::string& out) {
  SeparatorFinder separators(text);
  bool changed = false;
  std::size_t copied = 0;  // text before this is in out
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t p = separators.Next(i);
    if (p == npos) break;
    Value value = valueAt(text, p);
    if (value.begin == npos) {
      i = p + 1;
      continue;
    }
    std::string_view shown = text.substr(value.begin, value.end - value.begin);
    std::size_t keep = npos;  // where the value's hidden part starts
    std::string_view replacement;
    if (value.secret) {
      if (!shown.empty() && shown != support::SecretMask) {
        keep = value.begin;
        replacement = support::SecretMask;
      }
    } else {
      keep = cutPoint(text, value.begin, value.end);
      replacement = ellipsis;
    }
    if (keep != npos) {
      if (!changed) {
        out.clear();
        out.reserve(text.size());
        changed = true;
      }
      out.append(text.substr(copied, keep - copied));
      out.append(replacement);
      copied = value.end;
    }
    i = value.end > p ? value.end : p + 1;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

std::string PlainLogText(std::string_view text) {
  std::string out;
  if (RedactForPlainLog(text, out)) return out;
  return std::string(text);
}

}  // namespace kestrova::logging
