// Secrets that requests carry and that must never reach a log line, a trace
// file or a reply: the one list of their keys, and the masker for raw
// request text.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kestrova::support {

inline constexpr std::array<std::string_view, 2> SecretKeys{"chatgpt_apikey", "access_token"};
// What a secret value is replaced with.
inline constexpr std::string_view SecretMask = "********";

bool IsSecretKey(std::string_view key);

// The raw text of a request with the values of the secret keys replaced by
// the mask, wherever the text is JSON ("access_token": "..."), a URL-encoded
// form (access_token=... at the start or after & or ?) or a multipart part
// (the content of a part named "access_token"). Text that is none of these,
// or is cut short, is left as it is. Linear in the text's length, whatever
// the text: it is request data.
std::string MaskRawText(std::string_view raw);

}  // namespace kestrova::support
