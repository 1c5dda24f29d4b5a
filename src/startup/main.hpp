#pragma once

namespace kestrova::startup {

// The process entry: CGI guard, service verbs, or the server itself.
int Main(int argc, char** argv);

}  // namespace kestrova::startup
