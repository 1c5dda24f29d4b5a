// The accessors and predicates over the configuration in force.
#include <algorithm>
#include <mutex>
#include <type_traits>

#include "config/config.hpp"
#include "config/config_state.hpp"
#include "support/text.hpp"

namespace kestrova::config {

namespace detail {

// The single configuration object, built from the defaults on first use, so accessors work before
// any file is loaded. A swap assigns into this same object: references handed out by Get, GetDB
// and GetWebServer stay bound to it but then show the new contents. No lock is taken here, so a
// swap must not overlap with readers.
ConfigJSON& inForce() {
  static ConfigJSON root = Defaults();
  return root;
}

void setInForce(ConfigJSON root) { inForce() = std::move(root); }

}  // namespace detail

const ConfigJSON& Get() { return detail::inForce(); }
const std::optional<ConfigDB>& GetDB() { return detail::inForce().DB; }
const std::optional<configWebServer>& GetWebServer() { return detail::inForce().Server; }

// Returns a copy in which the optional sections IPhone, Cluster, Log, Proxy and the proxy's
// BasicAuth are present, so callers can dereference them unchecked. The stored configuration is
// not filled in; code that reads it directly, such as IsUseProxy, must still test each section.
ConfigNode GetNode() {
  ConfigNode node = detail::inForce().Node.value_or(ConfigNode{});
  if (!node.IPhone) node.IPhone.emplace();
  if (!node.Cluster) node.Cluster.emplace();
  if (!node.Log) node.Log.emplace();
  if (!node.Proxy) node.Proxy.emplace();
  if (!node.Proxy->BasicAuth) node.Proxy->BasicAuth.emplace();
  return node;
}

ConfigExternal GetExternal() {
  ConfigExternal ext = detail::inForce().External.value_or(ConfigExternal{});
  if (!ext.MainServerNode) ext.MainServerNode.emplace();
  return ext;
}

// Starts from a default-constructed Limits and overwrites only what the file sets to a number
// above zero. A zero, a negative number or a missing section therefore keeps the default rather
// than switching a limit off.
Limits GetLimits() {
  Limits limits;
  const auto& node = detail::inForce().Node;
  if (!node || !node->Limits) return limits;
  const auto& set = *node->Limits;
  auto seconds = [](const JsonNumber& n, std::chrono::seconds& out) {
    if (n.Value > 0) out = std::chrono::seconds(n.Value);
  };
  seconds(set.HeaderTimeout, limits.HeaderTimeout);
  seconds(set.IdleTimeout, limits.IdleTimeout);
  seconds(set.TLSHandshakeTimeout, limits.TLSHandshakeTimeout);
  seconds(set.DrainTimeout, limits.DrainTimeout);
  seconds(set.RequestTimeout, limits.RequestTimeout);
  seconds(set.AuthTimeout, limits.AuthTimeout);
  seconds(set.PeerBackoff, limits.PeerBackoff);
  seconds(set.PeerBackoffMax, limits.PeerBackoffMax);
  seconds(set.DBOutageRetry, limits.DBOutageRetry);
  // Converts to the target's own type before shifting, so the multiplication happens in that
  // width: 8 becomes 8 << 20, or 8388608 bytes.
  auto mebibytes = [](const JsonNumber& n, auto& out) {
    if (n.Value > 0) out = static_cast<std::remove_reference_t<decltype(out)>>(n.Value) << 20;
  };
  mebibytes(set.BodyParseMB, limits.BodyParseBytes);
  mebibytes(set.BodiesInFlightMB, limits.BodiesInFlightBytes);
  mebibytes(set.TraceDiskMB, limits.TraceDiskBytes);
  if (set.TraceFilesPerSecond.Value > 0)
    limits.TraceFilesPerSecond = static_cast<int>(set.TraceFilesPerSecond.Value);
  if (set.TaskQueue.Value > 0) limits.TaskQueue = static_cast<std::size_t>(set.TaskQueue.Value);
  if (set.DBIdleConnections.Value > 0)
    limits.DBIdleConnections = static_cast<int>(set.DBIdleConnections.Value);
  // Once a limits section exists, anything but exactly "off" turns this on, an empty setting
  // included.
  limits.IOUring = set.IOUring != "off";
  return limits;
}

// A missing section and an empty domain are treated alike: both give the built-in default, so the
// result needs no check by the caller.
std::string GetUlmarDomain() {
  const auto& ai = detail::inForce().ChatGPT;
  if (ai && !ai->UlmarDomain.empty()) return ai->UlmarDomain;
  return std::string(DefaultUlmarDomain);
}

std::string GetAzureOpenAIDomain() {
  const auto& ai = detail::inForce().ChatGPT;
  if (ai && !ai->AzureOpenAIDomain.empty()) return ai->AzureOpenAIDomain;
  return std::string(DefaultAzureOpenAIDomain);
}

bool EventRoutesOpenToAnyone() {
  const auto& node = detail::inForce().Node;
  return node && node->EventRoutesFrom == EventRoutesFromAnyone;
}

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8091" gives host
// "::1", without brackets, and port 8091. The host text is not resolved or checked further.
Result<InternalListener> ParseListenAddress(std::string_view text) {
  auto invalid = [&] {
    return Result<InternalListener>{
        {},
        KTError::Newf("an address and a port are required, as in 127.0.0.1:8091. value :[{}]",
                      text)};
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();  // an IPv6 address needs its brackets
  }
  // At most five digits keeps the sum below at 99999 or less, so the int cannot overflow before
  // the 65535 check. Signs and spaces fail the digit test.
  if (port.empty() || port.size() > 5) return invalid();
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return invalid();
  InternalListener out;
  out.Host = std::string(host);
  out.Port = value;
  return {std::move(out), {}};
}

// No value means that no separate listener is configured. The text is parsed again on each call,
// and the Only flag is added afterwards because it comes from its own setting.
std::optional<InternalListener> GetInternalListener() {
  const auto& node = detail::inForce().Node;
  if (!node || node->InternalListen.empty()) return std::nullopt;
  auto parsed = ParseListenAddress(node->InternalListen);
  if (parsed.err) return std::nullopt;  // validation refused such a file
  parsed.value.Only = node->InternalOnly;
  return parsed.value;
}

bool IsUseNetworkSeparation() {
  const auto& ext = detail::inForce().External;
  return ext && (!ext->MainServerURL.empty() || !ext->NodeConnections.empty());
}

// IsUseNetworkSeparation has to come first: it returns false when the section is missing, which
// keeps the dereference of ext after it from being reached.
bool IsExternal() {
  const auto& ext = detail::inForce().External;
  return IsUseNetworkSeparation() && !ext->MainServerURL.empty();
}

bool ValidateNodeConnection() {
  const auto& ext = detail::inForce().External;
  return ext && !ext->NodeConnections.empty();
}

// Compares whole strings exactly, with no wildcards or case folding. With no node section or an
// empty list, no host matches.
bool ContainedInAllowBatchHost(std::string_view host) {
  const auto& node = detail::inForce().Node;
  if (!node) return false;
  return std::any_of(node->AllowBatchHost.begin(), node->AllowBatchHost.end(),
                     [&](const std::string& h) { return h == host; });
}

bool IsUseProxy() {
  const auto& node = detail::inForce().Node;
  return node && node->Proxy && !node->Proxy->Host.empty() && node->Proxy->Port.Value != 0;
}

// Derives the directory from the log appenders' file names. The last appender whose category
// contains "error" wins; one containing "info" counts only if there is none for errors. The
// closing slash is kept, so "/var/log/kt/error.log" gives "/var/log/kt/", and a bare file name
// gives an empty string.
std::string TraceLogDir() {
  std::string errorFile, infoFile;
  bool hasError = false, hasInfo = false;
  ConfigNode node = GetNode();
  for (const auto& a : node.Log->Appenders) {
    if (a.Category.find("error") != std::string::npos) {
      errorFile = a.Filename;
      hasError = true;
    }
    if (a.Category.find("info") != std::string::npos) {
      infoFile = a.Filename;
      hasInfo = true;
    }
  }
  if (!hasError && !hasInfo) return "/log";
  const std::string& file = hasError ? errorFile : infoFile;
  auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

void SetForTest(ConfigJSON root) { detail::setInForce(std::move(root)); }
void ResetForTest() { detail::setInForce(Defaults()); }

}  // namespace kestrova::config

namespace kestrova::config::sharedData {

namespace {
std::mutex baseURLMutex;
std::string baseURL;  // guarded by baseURLMutex
}  // namespace

// Returns a copy made under the lock, so a SetBaseURL on another thread cannot change the text
// while the caller uses it. It is empty until the first SetBaseURL.
std::string GetBaseURL() {
  std::lock_guard lock(baseURLMutex);
  return baseURL;
}

void SetBaseURL(std::string url) {
  std::lock_guard lock(baseURLMutex);
  baseURL = std::move(url);
}

}  // namespace kestrova::config::sharedData
