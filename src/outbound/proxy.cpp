// The proxy transport and its Basic credentials.
#include "config/config.hpp"
#include "outbound/client.hpp"
#include "support/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace kestrova::outbound {

namespace {

std::mutex defaultMutex;  // guards defaultTransport
Transport defaultTransport;

}  // namespace

Header AddProxyAuthorizationToHeader(std::optional<Header> header, const std::string& user,
                                     const std::string& password) {
  Header h = header ? std::move(*header) : Header{};
  // Appended, so values already under this name stay. User a with password b gives "Basic YTpi",
  // the Base64 form of a:b.
  h["Proxy-Authorization"].push_back("Basic " + support::Base64Encode(user + ":" + password));
  return h;
}

// Changes only the proxy fields, so an idle-connection cap in the given transport survives. An
// empty user leaves the credentials already there untouched.
Transport ConfigureProxyTransport(std::optional<Transport> transport, const std::string& host,
                                  int port, const std::string& user,
                                  const std::string& password) {
  Transport t = transport ? std::move(*transport) : Transport{};
  t.ProxyURL = fmt::format("http://{}:{}", host, port);
  if (!user.empty()) {
    t.ProxyUser = user;
    t.ProxyPassword = password;
  }
  return t;
}

Transport ConfigureProxyTransport(std::optional<Transport> transport) {
  // With the proxy switched off, the given transport comes back as it is, including a proxy URL it
  // may already carry.
  if (!config::IsUseProxy()) return transport ? std::move(*transport) : Transport{};
  auto proxy = config::GetNode().Proxy.value_or(config::ConfigProxy{});
  auto auth = proxy.BasicAuth.value_or(config::ConfigBasicAuthorization{});
  return ConfigureProxyTransport(std::move(transport), proxy.Host, static_cast<int>(proxy.Port.Value),
                                 auth.UserName, auth.Password);
}

Transport DefaultTransport() {
  std::lock_guard lock(defaultMutex);
  // Returned as a copy made under the lock, so a later SetDefaultTransport does not reach
  // transports already taken.
  return defaultTransport;
}

void SetDefaultTransport(Transport transport) {
  std::lock_guard lock(defaultMutex);
  defaultTransport = std::move(transport);
}

// Expects a libcurl easy handle. libcurl copies the strings set here, so t need not outlive the
// call.
void ApplyTransport(void* curlEasyHandle, const Transport& t) {
  CURL* h = static_cast<CURL*>(curlEasyHandle);
  // An empty proxy also keeps libcurl from reading proxies out of the
  // environment: the configuration file is the only source of settings.
  curl_easy_setopt(h, CURLOPT_PROXY, t.ProxyURL.c_str());
  if (!t.ProxyURL.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (!t.ProxyUser.empty() || !t.ProxyPassword.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, t.ProxyUser.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, t.ProxyPassword.c_str());
    }
  }
  // 0 leaves libcurl's own default. The option caps the handle's whole connection cache, counted
  // over its hosts together.
  if (t.MaxIdleConnsPerHost > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, t.MaxIdleConnsPerHost);
}

}  // namespace kestrova::outbound
