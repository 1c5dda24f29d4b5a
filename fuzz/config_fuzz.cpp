// Configuration files through Load: read, decoded over the defaults,
// completed and validated.
//
// Load may refuse a file; nothing may crash. A file it accepts must be
// written back by Write in a form that Load accepts again (the port
// write-back rewrites the file this way). The first rewrite may differ from
// what was loaded: an empty list is left out of the file and reads back as
// its default, as it always has. From then on the rewrites are stable.
#include "fuzz_support.hpp"

#include "config/config.hpp"
#include "support/record.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

namespace config = kestrova::config;

// tmpfs when there is one: Write syncs the file, which on a disk would
// cost more than the rest of the run together.
std::string scratchPath(const char* name) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/kestrova-fuzz-" + std::to_string(getpid()) + "-" + name;
}

const std::string& inputPath() {
  static const std::string path = scratchPath("input.json");
  return path;
}

const std::string& rewrittenPath() {
  static const std::string path = scratchPath("rewritten.json");
  return path;
}

void removeFiles() {
  std::remove(inputPath().c_str());
  std::remove(rewrittenPath().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(removeFiles);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(inputPath().c_str(), "wb");
  KT_FUZZ_CHECK(f != nullptr, inputPath());
  KT_FUZZ_CHECK(std::fwrite(data, 1, size, f) == size, "short write");
  std::fclose(f);

  auto [root, err] = config::Load(inputPath());
  if (err) {
    KT_FUZZ_CHECK(!err.Error().empty(), "an error without a message");
    return 0;
  }
  KT_FUZZ_CHECK(root.has_value(), "no error and no configuration");

  auto rewrite = [](const config::ConfigJSON& from) {
    auto werr = config::Write(rewrittenPath(), from);
    KT_FUZZ_CHECK(!werr, werr.Error());
    auto [back, backErr] = config::Load(rewrittenPath());
    KT_FUZZ_CHECK(!backErr && back, backErr.Error() + "\n" + kestrova::support::EncodeRecord(from));
    return std::move(*back);
  };
  config::ConfigJSON once = rewrite(*root);
  config::ConfigJSON twice = rewrite(once);
  std::string onceText = kestrova::support::EncodeRecord(once);
  std::string twiceText = kestrova::support::EncodeRecord(twice);
  KT_FUZZ_CHECK(onceText == twiceText, onceText + "\n" + twiceText);
  return 0;
}
