// Secrets that requests carry and that must never reach a log line, a trace
// file or a reply: the one list of their keys, and the masker for raw
// request text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::support {

inline constexpr std::array<std::string_view, 2> SecretKeys{"chatgpt_apikey", "access_token"};
// What a secret value is replaced with.
inline constexpr std::string_view SecretMask = "********";

// The longest secret key: no text longer than this can be one.
inline constexpr std::size_t MaxSecretKeySize = [] {
  std::size_t n = 0;
  for (auto key : SecretKeys) n = key.size() > n ? key.size() : n;
  return n;
}();

// Whether key is one of SecretKeys in any letter case. The JSON binding
// matches a key exactly or else case-insensitively, so "Access_Token" fills
// the same field as "access_token" and must be hidden as well; every masker
// asks this one question.
bool IsSecretKey(std::string_view key);

// The raw text of a request with the values of the secret keys replaced by
// the mask, wherever the text is JSON ("access_token": "..."), a URL-encoded
// form (access_token=... at the start or after & or ?) or a multipart part
// (the content of a part named "access_token"). Keys match as IsSecretKey
// says, and as the binding reads them: a JSON key with its escapes decoded
// ("access\u005ftoken"), a form key with its %XX escapes decoded, a part's
// name quoted or not. Text that is none of these, or is cut short, is left
// as it is. Linear in the text's length, whatever the text: it is request
// data.
std::string MaskRawText(std::string_view raw);

}  // namespace kestrova::support
