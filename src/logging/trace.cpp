#include "logging/trace.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "logging/log.hpp"
#include "support/text.hpp"

namespace kestrova::logging {

namespace {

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

std::optional<TraceKey> LoadTraceKey(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseTraceKey(ss.str());
}

std::string getTraceLogName(std::string_view id, std::string_view name,
                            std::chrono::system_clock::time_point now) {
  std::string cleanName;
  for (char c : name) {
    if (c != '/') cleanName.push_back(c);
  }
  std::tm tm = localTm(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::string fraction = fmt::format("{:03}", millis);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fmt::format("trace_{}_{:04}{:02}{:02}{:02}{:02}{:02}{}_{}.log.{:04}{:02}{:02}", cleanName,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     fraction, id, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string traceText(std::string_view id, std::string_view name, const KTError& err,
                      std::chrono::system_clock::time_point now) {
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
  first = true;
  for (const auto& trace : err.ErrorTraces()) {
    if (!first) out += "\n\t";
    first = false;
    out += fmt::format("[{}:{}] {}", trace.File, trace.Line, trace.Message);
  }
  out += "\n\t";
  return out;
}

std::string encrypt(std::string_view text, const std::optional<TraceKey>& key) {
  if (!key) {
    Error("", KTError{}, "failed to create AES cipher block");
    return {};
  }
  std::string out(ivSize + text.size(), '\0');
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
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

std::optional<std::string> Decrypt(std::string_view bytes, const TraceKey& key) {
  if (bytes.size() < ivSize) return std::nullopt;
  return ctr(key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.substr(ivSize));
}

KTError Trace(const std::string& dir, const std::optional<TraceKey>& key, const std::string& id,
              std::string_view name, const KTError& err) {
  if (!err) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return KTError::Newf("mkdir {}: {}", dir, ec.message());
  if (::chmod(dir.c_str(), 0777) != 0) {
    return KTError::Newf("chmod {}: {}", dir, std::strerror(errno));
  }

  auto now = std::chrono::system_clock::now();
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += getTraceLogName(id, name, now);
  std::string bytes = encrypt(traceText(id, name, err, now), key);

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return KTError::Newf("open {}: {}", path, std::strerror(errno));
  KTError result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = KTError::Newf("write {}: {}", path, std::strerror(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return result;
}

void InstallTraceFiles(std::function<Result<std::string>()> traceDir, std::optional<TraceKey> key) {
  SetTraceHook([traceDir = std::move(traceDir), key](const std::string& id, std::string_view name,
                                                     const KTError& err) {
    auto [dir, dirErr] = traceDir();
    if (dirErr) return dirErr;
    return Trace(dir, key, id, name, err);
  });
}

}  // namespace kestrova::logging
