// Device tokens in logs. A token addresses one phone: whoever holds it can
// push to that phone through our credentials' services, so logs show only
// enough of it to tell tokens apart.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::push {

// The token's first 8 characters and an ellipsis (the whole of a shorter one).
std::string ShortToken(std::string_view token);

}  // namespace kestrova::push
