// Encrypted trace files: for every error logged with a KTError, its stack
// and traces go, AES-256-CTR encrypted, into a file of their own named after
// the event identifier of the error line.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "logging/trace_budget.hpp"
#include "support/kt_error.hpp"

namespace kestrova::logging {

using TraceKey = std::array<unsigned char, 32>;

// 64 hexadecimal characters (blanks and line ends around them allowed).
std::optional<TraceKey> ParseTraceKey(std::string_view hex);
// The key file of an installation; nothing when missing or malformed.
std::optional<TraceKey> LoadTraceKey(const std::string& path);

// "trace_<name without slashes>_<local time>_<id>.log.<local date>".
std::string GetTraceLogName(std::string_view id, std::string_view name,
                            std::chrono::system_clock::time_point now);
// The plain trace text of an error.
std::string TraceText(std::string_view id, std::string_view name, const KTError& err,
                      std::chrono::system_clock::time_point now);
// IV (16 random bytes) followed by the AES-256-CTR ciphertext; empty when
// the cipher or the IV cannot be made (logged as a plain error line).
std::string Encrypt(std::string_view text, const std::optional<TraceKey>& key);
// The reverse of Encrypt, for readers of trace files.
std::optional<std::string> Decrypt(std::string_view bytes, const TraceKey& key);

// Makes every Error line with a KTError write its trace file into the
// directory traceDir() names at that moment (an error there is the trace's
// failure), within limits: past the rate, or for a file larger than the
// whole budget, the line says the file was skipped; the oldest files make
// room for new ones. clock: for tests; empty: the steady clock.
void InstallTraceFiles(std::function<Result<std::string>()> traceDir, std::optional<TraceKey> key,
                       TraceLimits limits = {}, SteadyClock clock = {});
// New limits for the trace files installed (start-up sets them once the
// configuration is read; until then the defaults hold).
void SetTraceLimits(const TraceLimits& limits);

}  // namespace kestrova::logging
