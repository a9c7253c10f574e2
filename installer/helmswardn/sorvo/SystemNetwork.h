#pragma once
// The proxy that the current user's settings choose for one URL (see platform/proxy_services.h for
// where the settings come from). Automatic configuration (a script or detection) takes precedence
// over the static proxy list and its bypass list; every failure gives the empty text, which means
// no proxy. Nothing is kept between calls; calls may run on any thread at the same time.
#include <optional>
#include <string>

#include "platform/proxy_services.h"

namespace tessaband {

class SystemNetwork {
 public:
  // The proxy for the URL (UTF-8), empty for none. The second form asks the given services.
  static std::string getProxyUrl(std::string url);
  static std::string getProxyUrl(const std::string& url, platform::ProxyServices& services);

  // True when automatic configuration is on and answered; `proxy` then holds its answer (empty for
  // a direct connection). Unchanged when it is off.
  static bool getProxyUrlByIEAutoConfig(const std::wstring& url, const platform::ProxyConfig& config,
                                        std::wstring& proxy, platform::ProxyServices& services);

  // The answer of automatic configuration (proxy empty or absent: direct); false when it failed.
  static bool getProxyForUrl(const std::wstring& url, const platform::ProxyConfig& config,
                             std::optional<std::wstring>& proxy, platform::ProxyServices& services);

  // The proxy of the static settings, empty for none.
  static std::wstring getProxyUrlFromIEConfig(const std::wstring& url, const platform::ProxyConfig& config,
                                              platform::ProxyServices& services);

  // "host:port" and the scheme as written; false when the URL cannot be cracked.
  static bool crackUrl(const std::wstring& url, std::wstring& hostAndPort, std::wstring& scheme,
                       platform::ProxyServices& services);

  // True when the host is to be reached directly: an entry "<local>" and a host without a dot, or
  // an entry that matches "host:port" as a wildcard pattern. Entries are split at every ";" and
  // not trimmed. A null list bypasses nothing.
  static bool searchBypassList(const wchar_t* bypassList, const std::wstring& hostAndPort);

  // True when the list holds no ";" and no "=": one proxy for every scheme.
  static bool isSingleProxyUrlForAllScheme(const std::wstring& proxyList);

  // The proxy of the first "scheme=proxy" entry whose scheme equals `scheme` exactly; empty for none.
  static std::wstring matchProxyUrlbyScheme(const std::wstring& proxyList, const std::wstring& scheme);
};

}  // namespace tessaband
