/*
 * Cuts device tokens for logs; eight bytes stay whole, nine lose the last.
 */
#include "push/device_tokens.hpp"

namespace kestrova::push {

std::string ShortToken(std::string_view token) {
  constexpr std::size_t shown = 8;
  if (token.size() <= shown) return std::string(token);
  return std::string(token.substr(0, shown)) + "…";
}

}  // namespace kestrova::push
