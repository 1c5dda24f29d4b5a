// Server URLs into host, TLS flag and port, and the machine's own IPv4
// addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "config/config.hpp"
#include "support/text.hpp"

namespace kestrova::config {

namespace {

// Breaks a server URL into the host, TLS flag and port of a ConnectInfo, and separately walks the
// network interfaces to list IPv4 addresses. A URL is validated first and then parsed again for
// its parts, because the check hands back only an error. The parsed views point into the caller's
// text, so that text must outlive them.
Result<boost::urls::url_view> parseUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return {
        {},
        KTError::Newf("failed to parse url: url:[{}] error:[{}]", url, parsed.error().message())};
  }
  return {*parsed, {}};
}

// The URL must parse and name both a scheme and a host.
KTError validateUrl(std::string_view url) {
  auto [u, err] = parseUrl(url);
  if (err) return err;
  // A relative reference such as "/path" parses without error, so the missing scheme or host has
  // to be caught here.
  if (!u.has_scheme() || u.host_address().empty()) {
    return KTError::Newf("{} url:[{}]", "URL is invalid", url);
  }
  return {};
}

}  // namespace

Result<ConnectInfo> SelectServerInfoFromUrl(std::string_view url) {
  ConnectInfo info;
  info.Port = DefaultServerPort;
  if (auto err = validateUrl(url)) {
    return {info, err.AddErrorTrace("specified URL is invalid: url:[{}]", url)};
  }
  auto [u, err] = parseUrl(url);
  if (err) return {info, err};

  info.URL = u.host_address();  // no port, no IPv6 brackets
  std::string scheme = support::ToLower(u.scheme());
  // Any other scheme, "http" and "ws" included, leaves TLS off.
  info.Ssl = scheme == "https" || scheme == "wss";
  if (u.has_port() && !u.port().empty()) {
    auto port = support::ParseInt64(u.port());
    if (!port) {
      return {info, KTError::Newf(
                        "invalid port: port:[{}] error:[{}]", u.port(),
                        fmt::format("strconv.Atoi: parsing \"{}\": value out of range", u.port()))};
    }
    info.Port = *port;
  }
  return {info, {}};
}

Result<std::vector<std::string>> GetLocalIpAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {{}, KTError::Newf("Error getting local address: error[{}]", std::strerror(errno))};
  }
  std::vector<std::string> out;
  // Loopback addresses and duplicates are kept; an interface entry may have no address at all.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      // An IPv4-mapped IPv6 address carries the IPv4 one in its last four bytes, 12 to 15, so the
      // shorter IPv4 buffer is enough.
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) &&
          inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf)) {
        out.emplace_back(buf);
      }
    }
  }
  freeifaddrs(list);
  return {std::move(out), {}};
}

}  // namespace kestrova::config
