#pragma once
// The proxy services that proxy discovery asks of the platform: the user's proxy configuration,
// URL cracking and automatic configuration (the proxy that a script or detection chooses).
//
// Texts use the forms of the Windows Internet settings, which the callers handle:
//   static proxy list: one proxy for every scheme ("host:port"), or "scheme=proxy" entries
//                      separated by ";";
//   bypass list:       entries separated by ";", each a wildcard pattern for "host:port";
//   host-and-port:     the URL's host, ":" and its port in decimal.
//
// On Linux the user's configuration comes from, in this order (the first that gives one wins):
//   1. the proxy variables https_proxy, http_proxy and no_proxy of the process's environment (the
//      lower-case spelling before the upper-case one); a root process carrying a user's identity
//      (sudo, pkexec) that has none of them takes those recorded in that user's session;
//   2. the desktop's settings (GNOME "org.gnome.system.proxy"), read by the helper program
//      "proxy-config" of the install tree's "bin" folder (platform/install_tree.h), run as the user;
//   3. none: a direct connection.
// Automatic configuration runs the same helper, as the user, with the URL: libproxy evaluates the
// script (or detection) there, never inside the calling program, and the helper is killed when it
// does not answer in time.
//
// Nothing here logs; texts meant for the caller's log come back in `notes` (they never hold a
// proxy value, only names of variables and entries that were left out, and the helper when it is
// missing or refused).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tessaband::platform {

// The user's proxy configuration; each text may be absent.
struct ProxyConfig {
  bool autoDetect = false;
  std::optional<std::string> autoConfigUrl;
  std::optional<std::string> proxy;        // static proxy list
  std::optional<std::string> proxyBypass;  // bypass list

  bool operator==(const ProxyConfig& other) const {
    return autoDetect == other.autoDetect && autoConfigUrl == other.autoConfigUrl && proxy == other.proxy &&
           proxyBypass == other.proxyBypass;
  }
};

class ProxyServices {
 public:
  virtual ~ProxyServices();

  // The current user's configuration; nullopt when it cannot be read at all.
  virtual std::optional<ProxyConfig> userProxyConfig(std::vector<std::string>& notes) = 0;

  // Scheme and host as written in the URL, and "host:port" (80 for http, 443 for https when the URL
  // names no port). False for any other scheme and for a scheme of 63 or a host of 256 characters
  // or more.
  virtual bool crackUrl(const std::string& url, std::string& hostAndPort, std::string& scheme) = 0;

  // The proxy that the configuration's script (or detection, when autoDetect is set) chooses for
  // the URL: an empty text for a direct connection, otherwise "host:port" entries joined by ";".
  // nullopt when automatic configuration failed.
  virtual std::optional<std::string> autoProxyForUrl(const std::string& url, const ProxyConfig& config) = 0;
};

// The proxy variables (or desktop settings) in their raw form.
struct ProxyVariables {
  std::optional<std::string> httpProxy;
  std::optional<std::string> httpsProxy;
  std::optional<std::string> noProxy;
  // The proxy for every scheme that has none of its own.
  std::optional<std::string> allProxy;
  // The names the values came from, for the notes ("http_proxy", "HTTPS_PROXY", ...).
  std::string httpName = "http_proxy";
  std::string httpsName = "https_proxy";
  std::string noProxyName = "no_proxy";
  std::string allName = "all_proxy";
};

// The static part of the configuration from proxy variables. A value
// [scheme://][user[:password]@]host[:port][/] becomes "host:port" ("host" without a port); only
// values without a scheme or with "http" are used. Credentials are dropped. The single form is used
// when http and https get the same proxy, otherwise "http=...;https=..." of those that are set;
// all_proxy stands in for a scheme whose own value is not set.
// no_proxy entries (comma-separated, blanks trimmed): "*" stays, a domain D (also ".D", "*.D")
// becomes "D;*.D", IPv4 CIDR /8, /16, /24 and /32 become wildcard prefixes ("10.*"); other CIDR and
// IPv6 entries are dropped with a note.
ProxyConfig translateProxyVariables(const ProxyVariables& vars, std::vector<std::string>& notes);

// The proxy variables of an environment (lower-case spelling first); nullopt when none of
// http_proxy, https_proxy and all_proxy is set to a non-empty value (no_proxy alone says which
// hosts to reach directly, not that the environment holds the proxy settings).
std::optional<ProxyVariables> proxyVariablesOf(const Environment& env);

// What "proxy-config" printed for the settings: the configuration, or nullopt when the output is
// malformed. Lines: "mode=none|auto|manual", "autoconfig_url=", "http=", "https=", "ignore=".
std::optional<ProxyConfig> parseDesktopSettings(const std::string& output, std::vector<std::string>& notes);

// What "proxy-config URL" printed ("proxy=" lines, libproxy's answers in order): "direct://" first
// is a direct connection (empty); otherwise the http proxies before the first "direct://", as
// "host:port" joined by ";". nullopt for no answer or a malformed one.
std::optional<std::string> parseAutoProxyAnswer(const std::string& output);

// The Linux services.
class SystemProxyServices : public ProxyServices {
 public:
  // The helper is killed when it has not answered within `helperLimit`.
  explicit SystemProxyServices(std::chrono::milliseconds helperLimit = std::chrono::seconds(15));

  std::optional<ProxyConfig> userProxyConfig(std::vector<std::string>& notes) override;
  bool crackUrl(const std::string& url, std::string& hostAndPort, std::string& scheme) override;
  std::optional<std::string> autoProxyForUrl(const std::string& url, const ProxyConfig& config) override;

 private:
  // Runs the helper as the user the process acts for, with `extra` added to that user's
  // environment; its output, or nullopt when it cannot start, fails or does not end in time. A
  // helper that is missing or refused adds its line to `notes`.
  std::optional<std::string> runHelper(const std::vector<std::string>& args, const Environment& extra,
                                       std::vector<std::string>* notes);

  std::chrono::milliseconds m_limit;
};

// The process-wide instance (15 s).
ProxyServices& systemProxyServices();

}  // namespace tessaband::platform
