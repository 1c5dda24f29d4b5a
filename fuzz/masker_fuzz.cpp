// Raw request bodies through the masker that hides secrets before a body
// reaches a log line.
//
// Any bytes: no crash, and time linear in the size (libFuzzer's timeout
// catches a masker that backtracks). A well-formed JSON object whose member
// under a secret key holds a plain text must come out without that text,
// whatever the key's letter case and escapes: the binding reads the decoded
// key, case-insensitively.
#include "fuzz_support.hpp"

#include "handling/binding.hpp"
#include "support/json.hpp"
#include "support/mask.hpp"

#include <string>
#include <string_view>

namespace {

namespace support = kestrova::support;

// A text that stands for itself in the JSON source (one written with escapes
// does not occur there as it is, and is skipped) and is long
// enough not to occur by chance in the mask or the keys around it.
bool plainSecret(std::string_view s) {
  if (s.size() < 6) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void checkJsonSecrets(std::string_view raw, const std::string& masked) {
  auto parsed = support::Parse(raw);
  if (parsed.err || !parsed.value.is_object()) return;
  for (const auto& member : parsed.value.get_object()) {
    if (!support::IsSecretKey(member.key()) || !member.value().is_string()) continue;
    std::string_view secret = member.value().get_string();
    if (!plainSecret(secret) || occurrences(raw, secret) != 1) continue;
    KT_FUZZ_CHECK(masked.find(secret) == std::string::npos, masked);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string masked = kestrova::handling::MaskRawBody(raw);
  checkJsonSecrets(raw, masked);
  return 0;
}
