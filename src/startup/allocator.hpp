// How the process's heap gives memory back, set before any other thread
// starts.
#pragma once

namespace kestrova::startup {

void TuneAllocator();

}  // namespace kestrova::startup
