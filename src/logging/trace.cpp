/*
 * Turns a logged error into an encrypted file in the trace folder. InstallTraceFiles gives the log
 * facade two callbacks that share one TraceFiles object: Admit applies the rate limit before the
 * line is written, and Write then builds the text, encrypts it and hands it to the folder, which
 * keeps to its disk budget. Both report what happened to the process metrics. The installed object
 * is also kept behind a mutex so that SetTraceLimits can adjust it later. Decrypt reverses Encrypt
 * with the same key.
 */
#include "logging/trace.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "logging/log.hpp"
#include "metrics/registry.hpp"
#include "support/text.hpp"

namespace kestrova::logging {

namespace {

// An encrypted trace starts with this many bytes of initialization vector, followed by the
// ciphertext; Encrypt and Decrypt both rely on that layout.
constexpr std::size_t ivSize = 16;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::tm localTm(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads tracing at once do not share a result.
  localtime_r(&tt, &tm);
  return tm;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CTR over in; counter mode is its own inverse.
std::optional<std::string> ctr(const TraceKey& key, const unsigned char* iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv) != 1) {
    return std::nullopt;
  }
  // Counter mode adds no padding, so the output is exactly as long as the input. Empty input skips
  // the update call and gives an empty string, which differs from the nullopt of a failure.
  std::string out(in.size(), '\0');
  int len = 0;
  if (!in.empty() && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                                       &len, reinterpret_cast<const unsigned char*>(in.data()),
                                       static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) !=
      1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Accepts 64 hex digits in either case, two for each key byte, with blanks or line ends around
// them but not between them. The pair "1f" becomes 1 * 16 + 15 = 31.
std::optional<TraceKey> ParseTraceKey(std::string_view hex) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!hex.empty() && isBlank(hex.front())) hex.remove_prefix(1);
  while (!hex.empty() && isBlank(hex.back())) hex.remove_suffix(1);
  if (hex.size() != 64) return std::nullopt;
  TraceKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

// An unreadable file and a malformed key both give nullopt, so the caller cannot tell them apart.
std::optional<TraceKey> LoadTraceKey(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseTraceKey(ss.str());
}

std::string GetTraceLogName(std::string_view id, std::string_view name,
                            std::chrono::system_clock::time_point now) {
  std::string cleanName;
  for (char c : name) {
    // Slashes are dropped so that the name cannot add a directory level to the file's path.
    if (c != '/') cleanName.push_back(c);
  }
  std::tm tm = localTm(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the count, so a time before the epoch would give a negative
  // value: -1 becomes 999.
  if (millis < 0) millis += 1000;
  // Padding to three digits comes before trimming zeros, so the fraction keeps its place value:
  // 250 ms gives "25", 7 ms gives "007", and 0 ms leaves nothing.
  std::string fraction = fmt::format("{:03}", millis);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("trace_{}_{:04}{:02}{:02}{:02}{:02}{:02}{}_{}.log.{:04}{:02}{:02}", cleanName,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     fraction, id, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string TraceText(std::string_view id, std::string_view name, const KTError& err,
                      std::chrono::system_clock::time_point now) {
  // The stamp brings its own brackets and a trailing blank, and the header line puts another pair
  // around it.
  std::string timeStamp = "[" + support::FormatLocalTimeMillis(now) + "] ";
  std::string out = fmt::format("id: [{}] name: [{}] time-stamp [{}]\n", id, name, timeStamp);
  out += "StackTrace\n\t";
  bool first = true;
  for (const auto& frame : err.StackTraces()) {
    if (!first) out += "\n\t";
    first = false;
    out += fmt::format("[{}:{}]", frame.File, frame.Line);
  }
  out += "\n";
  out.append(77, '-');
  out += "\nErrorTrace\n\t";
  // Reset for the second list: the heading already ends in a line break and a tab, so only later
  // entries add their own.
  first = true;
  for (const auto& trace : err.ErrorTraces()) {
    if (!first) out += "\n\t";
    first = false;
    out += fmt::format("[{}:{}] {}", trace.File, trace.Line, trace.Message);
  }
  out += "\n\t";
  return out;
}

// An empty result means failure, since a successful one holds at least the 16 bytes of the vector,
// even for empty text. The failure lines pass an empty KTError, so they do not ask for a trace
// file themselves and lead back here.
std::string Encrypt(std::string_view text, const std::optional<TraceKey>& key) {
  if (!key) {
    Error("", KTError{}, "failed to create AES cipher block");
    return {};
  }
  std::string out(ivSize + text.size(), '\0');
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
  // Each text needs a fresh vector: repeating one under the same key would repeat the key stream,
  // and two files could then be combined to cancel it out.
  if (RAND_bytes(iv, static_cast<int>(ivSize)) != 1) {
    Error("", KTError{}, "failed to create Initialization Vector");
    return {};
  }
  auto cipher = ctr(*key, iv, text);
  if (!cipher) {
    Error("", KTError{}, "failed to create AES cipher block");
    return {};
  }
  std::memcpy(out.data() + ivSize, cipher->data(), cipher->size());
  return out;
}

// Fewer than 16 bytes give nullopt, exactly 16 an empty text. A wrong key is not detected and
// yields unreadable bytes rather than nullopt.
std::optional<std::string> Decrypt(std::string_view bytes, const TraceKey& key) {
  if (bytes.size() < ivSize) return std::nullopt;
  return ctr(key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.substr(ivSize));
}

namespace {

// The trace files' series, registered with the process so that they show
// from the start.
struct TraceMetrics {
  metrics::Counter& written;
  metrics::Counter& skippedRate;
  metrics::Counter& skippedDisk;
  metrics::Counter& removed;
  metrics::Gauge& diskBytes;
};

TraceMetrics& traceMetrics() {
  static TraceMetrics m = [] {
    auto& r = metrics::Registry::Default();
    auto& skipped = r.AddCounterFamily(
        "kestrova_trace_files_skipped_total",
        "Error lines whose encrypted trace file was not written, by reason.", {"reason"});
    return TraceMetrics{
        r.AddCounter("kestrova_trace_files_written_total", "Encrypted trace files written."),
        skipped.With({"rate_limit"}), skipped.With({"disk_budget"}),
        r.AddCounter("kestrova_trace_files_removed_total",
                     "Oldest trace files removed to keep the trace folder within its budget."),
        r.AddGauge("kestrova_trace_disk_bytes",
                   "The trace folder's size as counted against its budget (4 KiB blocks).")};
  }();
  return m;
}
// Initializing this constant at start-up runs the registration; the function's own static makes an
// earlier call from elsewhere work too.
[[maybe_unused]] const bool traceMetricsAtStart = (traceMetrics(), true);

// The trace files of the process, within their limits.
class TraceFiles {
 public:
  TraceFiles(std::function<Result<std::string>()> traceDir, std::optional<TraceKey> key,
             const TraceLimits& limits, SteadyClock clock)
      : traceDir_(std::move(traceDir)),
        key_(key),
        rate_(limits, std::move(clock)),
        folder_(limits.DiskBytes) {}

  // The returned text is a literal, so the view stays valid after the call.
  std::string_view Admit() {
    if (rate_.Take()) return {};
    traceMetrics().skippedRate.Inc();
    return "rate limit";
  }

  KTError Write(const std::string& id, std::string_view name, const KTError& err) {
    auto [dir, dirErr] = traceDir_();
    if (dirErr) return dirErr;
    // One reading of the clock serves both the text and the file name, so the two agree.
    auto now = std::chrono::system_clock::now();
    std::string bytes = Encrypt(TraceText(id, name, err, now), key_);
    auto result = folder_.Write(dir, GetTraceLogName(id, name, now), bytes);
    auto& m = traceMetrics();
    // Updated before the outcome is looked at, so that removals and the folder's size are recorded
    // even when this file was not written.
    m.removed.Inc(result.removed);
    m.diskBytes.Set(static_cast<std::int64_t>(folder_.Total()));
    switch (result.outcome) {
      case TraceFolder::Outcome::Written:
        m.written.Inc();
        return {};
      case TraceFolder::Outcome::OverBudget:
        m.skippedDisk.Inc();
        return KTError::Newf(
            "trace file skipped: disk budget: the file alone exceeds the trace folder's budget: "
            "id:[{}] bytes:[{}]",
            id, bytes.size());
      case TraceFolder::Outcome::Failed:
        // Leaves the switch to return the folder's own error; this outcome has no counter here.
        break;
    }
    return result.err;
  }

  // Admit and Write do not take the mutex that SetTraceLimits holds, so rate_ and folder_ must
  // each cope with a change during their use.
  void SetLimits(const TraceLimits& limits) {
    rate_.SetLimits(limits);
    folder_.SetBudget(limits.DiskBytes);
  }

 private:
  const std::function<Result<std::string>()> traceDir_;
  const std::optional<TraceKey> key_;
  TraceRate rate_;
  TraceFolder folder_;
};

std::mutex& installedMutex() {
  static std::mutex m;
  return m;
}
// Hold installedMutex while using the returned reference; it is null until the first installation.
std::shared_ptr<TraceFiles>& installed() {
  static std::shared_ptr<TraceFiles> files;
  return files;
}

}  // namespace

void InstallTraceFiles(std::function<Result<std::string>()> traceDir, std::optional<TraceKey> key,
                       TraceLimits limits, SteadyClock clock) {
  auto files = std::make_shared<TraceFiles>(std::move(traceDir), key, limits, std::move(clock));
  {
    std::lock_guard lock(installedMutex());
    installed() = files;
  }
  // Both callbacks own the object, so it lives as long as the facade keeps them, even after a
  // later installation replaces the pointer above. The mutex is already released, so it is never
  // held while calling into the facade.
  SetTraceHook([files](const std::string& id, std::string_view name,
                       const KTError& err) { return files->Write(id, name, err); },
               [files] { return files->Admit(); });
}

void SetTraceLimits(const TraceLimits& limits) {
  std::lock_guard lock(installedMutex());
  // Before an installation this does nothing, and the limits are not remembered for a later one.
  if (installed()) installed()->SetLimits(limits);
}

}  // namespace kestrova::logging
