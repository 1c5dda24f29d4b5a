// The configuration in force, shared by the files of this folder only.
#pragma once

#include "config/config.hpp"

namespace kestrova::config::detail {

// Written during start-up (or by a test) before any reader exists.
ConfigJSON& inForce();
void setInForce(ConfigJSON root);

}  // namespace kestrova::config::detail
