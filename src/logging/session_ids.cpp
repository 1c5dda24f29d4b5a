#include "logging/session_ids.hpp"

#include <cstring>

namespace kestrova::logging {

namespace {

constexpr std::size_t npos = std::string_view::npos;
// Lower case; every one ends in 'd', which the scan tests first.
constexpr std::string_view sessionKeys[] = {"session_id", "sessionid", "chatsid"};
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

// The start of the session key that ends right before end, standing as a
// word of its own; npos when there is none.
std::size_t keyEndingAt(std::string_view text, std::size_t end) {
  if (end == 0 || lower(text[end - 1]) != 'd') return npos;
  for (std::string_view key : sessionKeys) {
    if (end < key.size()) continue;
    std::size_t start = end - key.size();
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) same = lower(text[start + i]) == key[i];
    if (!same) continue;
    if (start > 0 && isWordByte(static_cast<unsigned char>(text[start - 1]))) continue;
    return start;
  }
  return npos;
}

struct Value {
  std::size_t begin = npos;  // npos: no session value at this separator
  std::size_t end = 0;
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

// The session value that the separator at p (':' or '=') introduces.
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
  std::size_t keyStart = keyEndingAt(text, keyEnd);
  if (keyStart == npos) return {};

  std::size_t v = p + 1;
  if (!quoted) {
    if (separator == ':' && v < text.size() && text[v] == '[') {
      // name:[value]
      std::size_t end = v + 1;
      while (end < text.size() && text[end] != ']' && text[end] != '\n' && text[end] != '\r') ++end;
      return {v + 1, end};
    }
    std::size_t end = v;
    while (end < text.size() && !endsBareValue(text[end])) ++end;
    return {v, end};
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
    return {v + 2, jsonStringEnd(text, v + 2, true)};
  }
  if (text[v] == '"') return {v + 1, jsonStringEnd(text, v + 1, false)};
  if ((text[v] >= '0' && text[v] <= '9') || text[v] == '-') {
    std::size_t end = v;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '-' ||
                                 text[end] == '+' || text[end] == '.' || text[end] == 'e' ||
                                 text[end] == 'E')) {
      ++end;
    }
    return {v, end};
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

bool ShortenSessionIDs(std::string_view text, std::string& out) {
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
    std::size_t cut = cutPoint(text, value.begin, value.end);
    if (cut != npos) {
      if (!changed) {
        out.clear();
        out.reserve(text.size());
        changed = true;
      }
      out.append(text.substr(copied, cut - copied));
      out.append(ellipsis);
      copied = value.end;
    }
    i = value.end > p ? value.end : p + 1;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

std::string PlainLogText(std::string_view text) {
  std::string out;
  if (ShortenSessionIDs(text, out)) return out;
  return std::string(text);
}

}  // namespace kestrova::logging
