/*
 * Works out the proxy for one URL from the user's settings, which a ProxyServices object supplies.
 * The settings are read first; automatic configuration is then asked, and the static list is
 * consulted only when that is off or gave no answer. The static path cracks the URL, checks the
 * bypass list and then picks an entry by scheme. Text is UTF-8 towards the services and wide
 * inside, so conversions sit at each crossing. No state is shared: results travel through return
 * values and output parameters.
 */
#include "installer/helmswardn/sorvo/SystemNetwork.h"

#include <cwchar>
#include <stdexcept>
#include <vector>

#include "common/Logging.h"
#include "common/StringUtl.h"
#include "programhelpers/WildcardUtl.h"

namespace tessaband {

namespace {

// Every piece between separators, empty pieces kept, also the one after a final separator.
std::vector<std::wstring> splitKeepingEmpty(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  std::wstring::size_type start = 0;
  for (;;) {
    const auto pos = text.find(separator, start);
    if (pos == std::wstring::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    // At most the text's length, where substr still gives a valid empty piece: "a;;b;" yields "a",
    // "", "b" and "".
    start = pos + 1;
  }
}

// "U+" and the character's code in four or more hexadecimal digits.
std::wstring codePoint(wchar_t c) {
  // Room for "U+", the eight digits of a 32-bit value and the terminator.
  wchar_t text[16];
  std::swprintf(text, sizeof text / sizeof text[0], L"U+%04X", static_cast<unsigned>(c));
  return text;
}

// UTF-8 to text; throws for bytes that are not UTF-8.
std::wstring wideOrThrow(const std::string& text) {
  std::wstring wide = StringUtl::fromUtf8(text);
  // An empty result is a legitimate conversion only of empty input; for anything else it is taken
  // as failure.
  if (wide.empty() && !text.empty()) throw std::runtime_error("not UTF-8");
  return wide;
}

std::string utf8OrThrow(const std::wstring& text) {
  std::string narrow;
  if (!StringUtl::tryToUtf8(text, narrow)) throw std::runtime_error("no UTF-8 form");
  return narrow;
}

}  // namespace

std::string SystemNetwork::getProxyUrl(std::string url) {
  return getProxyUrl(url, platform::systemProxyServices());
}

std::string SystemNetwork::getProxyUrl(const std::string& url, platform::ProxyServices& services) {
  std::string result;
  std::vector<std::string> notes;
  std::optional<platform::ProxyConfig> config;
  try {
    config = services.userProxyConfig(notes);
  } catch (...) {
    // A service that throws is treated like one that has no configuration.
    config.reset();
  }
  // Logged before the configuration is checked, so that the notes of a failed read also reach the
  // log.
  for (const auto& note : notes) TB_LOG_INFO(logging::widen(note));
  if (!config) {
    TB_LOG_INFO(L"::WinHttpGetIEProxyConfigForCurrentUser == FALSE");
    return result;
  }
  try {
    const std::wstring wideUrl = wideOrThrow(url);
    std::wstring proxy;
    // The return value decides here, not the text: an empty proxy from automatic configuration is
    // an answer (direct connection) and must not fall through to the static list.
    if (!getProxyUrlByIEAutoConfig(wideUrl, *config, proxy, services))
      proxy = getProxyUrlFromIEConfig(wideUrl, *config, services);
    result = utf8OrThrow(proxy);
  } catch (...) {
    result.clear();
  }
  return result;
}

bool SystemNetwork::getProxyUrlByIEAutoConfig(const std::wstring& url, const platform::ProxyConfig& config,
                                              std::wstring& proxy, platform::ProxyServices& services) {
  if (!config.autoDetect && !config.autoConfigUrl) return false;
  std::optional<std::wstring> info;
  // Two separate results: whether automatic configuration answered, and whether that answer names
  // a proxy. Only the first is returned.
  const bool answered = getProxyForUrl(url, config, info, services);
  if (answered) {
    if (info) {
      TB_LOG_INFO(L"WINHTTP_PROXY_INFO.lpszProxy != NULL");
      proxy = *info;
    } else {
      TB_LOG_INFO(L"WINHTTP_PROXY_INFO.lpszProxy == NULL");
      proxy.clear();
    }
  }
  return answered;
}

bool SystemNetwork::getProxyForUrl(const std::wstring& url, const platform::ProxyConfig& config,
                                   std::optional<std::wstring>& proxy, platform::ProxyServices& services) {
  std::string narrowUrl;
  if (!StringUtl::tryToUtf8(url, narrowUrl)) return false;
  std::optional<std::string> answer;
  try {
    answer = services.autoProxyForUrl(narrowUrl, config);
  } catch (...) {
    return false;
  }
  // No answer is failure and lets the caller try the static settings; an empty answer, handled
  // next, is success with an absent proxy.
  if (!answer) return false;
  if (answer->empty())
    proxy.reset();
  else
    proxy = StringUtl::fromUtf8(*answer);
  return true;
}

std::wstring SystemNetwork::getProxyUrlFromIEConfig(const std::wstring& url,
                                                    const platform::ProxyConfig& config,
                                                    platform::ProxyServices& services) {
  if (!config.proxy) return std::wstring();
  std::wstring hostAndPort;
  std::wstring scheme;
  if (!crackUrl(url, hostAndPort, scheme, services)) return std::wstring();
  const std::wstring proxyList = StringUtl::fromUtf8(*config.proxy);
  // The bypass list is tested before the proxy list is read, so a bypassed host gets no proxy
  // whatever the list holds. An absent list is passed on as null.
  if (config.proxyBypass) {
    const std::wstring bypass = StringUtl::fromUtf8(*config.proxyBypass);
    if (searchBypassList(bypass.c_str(), hostAndPort)) return std::wstring();
  } else if (searchBypassList(nullptr, hostAndPort)) {
    return std::wstring();
  }
  if (isSingleProxyUrlForAllScheme(proxyList)) return proxyList;
  return matchProxyUrlbyScheme(proxyList, scheme);
}

bool SystemNetwork::crackUrl(const std::wstring& url, std::wstring& hostAndPort, std::wstring& scheme,
                             platform::ProxyServices& services) {
  std::string narrowUrl;
  if (!StringUtl::tryToUtf8(url, narrowUrl)) return false;
  std::string host;
  std::string name;
  if (!services.crackUrl(narrowUrl, host, name)) return false;
  // Both outputs are written only after cracking succeeded, so a failure leaves them as they were.
  hostAndPort = StringUtl::fromUtf8(host);
  scheme = StringUtl::fromUtf8(name);
  return true;
}

bool SystemNetwork::searchBypassList(const wchar_t* bypassList, const std::wstring& hostAndPort) {
  TB_TRACE_IN();
  bool result = false;
  if (bypassList != nullptr) {
    std::size_t index = 0;
    for (const auto& entry : splitKeepingEmpty(bypassList, L';')) {
      // Counts from 1 and includes empty entries, so the number in the log is the entry's place in
      // the setting as written.
      ++index;
      if (entry == L"<local>") {
        // The dot is sought in "host:port": "printer:80" is local, "printer.corp.example:80" is
        // not, and the search then goes on with the next entry.
        result = hostAndPort.find(L'.') == std::wstring::npos;
        if (result) break;
      } else if (const wchar_t refused = WildcardUtl::refusedCharacter(entry); refused != 0) {
        // Named by its place and the character's code: the entry may hold a line break.
        TB_LOG_ERROR(L"proxy bypass entry " << index << L" ignored: it holds " << codePoint(refused)
                                            << L", which bypass entries may not hold here");
      } else if (WildcardUtl::match(hostAndPort, entry)) {
        result = true;
        break;
      }
    }
  }
  TB_TRACE_OUT_MSG(L" result = " << (result ? 1 : 0));
  return result;
}

bool SystemNetwork::isSingleProxyUrlForAllScheme(const std::wstring& proxyList) {
  TB_TRACE_IN();
  // "proxy:8080" serves every scheme as it stands; "http=a:80" must go through
  // matchProxyUrlbyScheme, even as the only entry.
  const bool result =
      proxyList.find(L';') == std::wstring::npos && proxyList.find(L'=') == std::wstring::npos;
  TB_TRACE_OUT_MSG(L" result = " << (result ? 1 : 0));
  return result;
}

std::wstring SystemNetwork::matchProxyUrlbyScheme(const std::wstring& proxyList, const std::wstring& scheme) {
  TB_TRACE_IN();
  std::wstring result;
  for (const auto& entry : splitKeepingEmpty(proxyList, L';')) {
    const auto parts = splitKeepingEmpty(entry, L'=');
    // With "http=a:80;https=b:81" the scheme "https" gives "b:81". An entry without "=" or with
    // two of them does not have two parts and is skipped, while "https=" has two, the second
    // empty, and ends the search with no proxy.
    if (parts.size() == 2 && parts[0] == scheme) {
      result = parts[1];
      break;
    }
  }
  TB_TRACE_OUT();
  return result;
}

}  // namespace tessaband
