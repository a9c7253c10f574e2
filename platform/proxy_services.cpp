/*
 * Finds which proxy a user's traffic should take and answers in the forms the callers handle. Pure
 * text functions turn proxy variables, desktop settings and helper answers into a configuration or
 * a proxy list; the class around them supplies their input from the environment, a user's session
 * or the helper program. Desktop settings in manual mode are fed through the same translation as
 * environment variables, so both sources obey one set of rules. A helper answer counts once the
 * helper has exited with status 0 in time and its text closes with the "end" line. Apart from the
 * time limit, the service object keeps no state between calls.
 */
#include "platform/proxy_services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/files.h"
#include "platform/install_tree.h"
#include "platform/sessions.h"

namespace tessaband::platform {

// Defined out of line so that the interface's virtual table has one home, in this translation
// unit.
ProxyServices::~ProxyServices() = default;

namespace {

// The helper of the install tree that reads the desktop's settings and runs the scripts.
constexpr const char kHelperName[] = "proxy-config";

// The longest helper answer read (a few lines are expected).
constexpr std::uint64_t kMaxHelperAnswer = 64 * 1024;

// The character goes through unsigned char because tolower is undefined for negative values, which
// a plain char above 127 may have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Every piece between separators, the empty ones kept.
std::vector<std::string> splitAll(const std::string& text, char separator) {
  // There is always one piece more than there are separators: "a,,b" gives "a", "" and "b", and an
  // empty text gives one empty piece. Callers that don't want the empty ones skip them.
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto pos = text.find(separator, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The separator is written once something stands before it, so empty leading parts would vanish
// without a trace; the callers pass parts that are not empty.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// "[scheme://][user[:password]@]host[:port][/...]" -> "host[:port]"; nullopt (with a note naming
// the variable) for a scheme other than http, nullopt without a note for an empty value.
std::optional<std::string> proxyOfValue(const std::optional<std::string>& value, const std::string& name,
                                        std::vector<std::string>& notes) {
  if (!value) return std::nullopt;
  std::string rest = trimBlanks(*value);
  if (rest.empty()) return std::nullopt;
  const auto schemeEnd = rest.find("://");
  if (schemeEnd != std::string::npos) {
    if (lower(rest.substr(0, schemeEnd)) != "http") {
      notes.push_back(name + " is not used: only http proxies are supported.");
      return std::nullopt;
    }
    rest = rest.substr(schemeEnd + 3);
  }
  // Credentials first: a password may hold a "/" that is not the start of the path.
  const auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  if (rest.empty() || rest[0] == ':') {
    notes.push_back(name + " is not used: it names no host.");
    return std::nullopt;
  }
  return rest;
}

// The limit of three digits keeps the std::stoi that follows from overflowing; a number such as
// 999 passes here and fails the caller's comparison with 255.
bool allDigits(const std::string& text) {
  return !text.empty() && text.size() <= 3 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// One no_proxy entry in bypass-list form; empty when it is left out.
std::string bypassOfEntry(const std::string& entry, const std::string& name,
                          std::vector<std::string>& notes) {
  // The entry must already be trimmed and not empty. A single colon is taken as the start of a
  // port and stays in the pattern, while two or more can only mean an IPv6 address.
  if (entry == "*") return entry;
  const auto colons = std::count(entry.begin(), entry.end(), ':');
  if (entry[0] == '[' || colons > 1) {
    notes.push_back("An IPv6 entry of " + name + " is left out: " + entry);
    return std::string();
  }
  const auto slash = entry.find('/');
  if (slash != std::string::npos) {
    const std::vector<std::string> octets = splitAll(entry.substr(0, slash), '.');
    const std::string bits = entry.substr(slash + 1);
    bool ipv4 = octets.size() == 4 && std::all_of(octets.begin(), octets.end(), [](const std::string& o) {
                  return allDigits(o) && std::stoi(o) <= 255;
                });
    if (ipv4 && (bits == "8" || bits == "16" || bits == "24" || bits == "32")) {
      const std::size_t keep = static_cast<std::size_t>(std::stoi(bits) / 8);
      std::vector<std::string> prefix(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(keep));
      if (keep < 4) prefix.push_back("*");
      return join(prefix, ".");
    }
    notes.push_back("A network entry of " + name + " is left out: " + entry);
    return std::string();
  }
  std::string domain = entry;
  // "example.com", ".example.com" and "*.example.com" all end as "example.com;*.example.com": the
  // first pattern matches the domain itself, the second its subdomains.
  if (domain.rfind("*.", 0) == 0)
    domain = domain.substr(2);
  else if (domain[0] == '.')
    domain = domain.substr(1);
  // Entries such as "." or ":8080" name no domain and are dropped without a note; "*." in front of
  // nothing would otherwise become a pattern of its own.
  if (domain.empty() || domain[0] == ':') return std::string();
  return domain + ";*." + domain;
}

// The whole environment is searched for the name as given before the upper-case spelling is tried,
// so the order of the entries does not decide between the two. An empty value counts as not set:
// with an empty http_proxy and a filled HTTP_PROXY the latter is used. usedName keeps its default
// when nothing is found.
std::optional<std::string> lookupVariable(const Environment& env, const std::string& name,
                                          std::string& usedName) {
  for (const std::string& candidate :
       {name, [&] {
          std::string upper = name;
          std::transform(upper.begin(), upper.end(), upper.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
          return upper;
        }()}) {
    for (const auto& [k, v] : env)
      if (k == candidate && !v.empty()) {
        usedName = candidate;
        return v;
      }
  }
  return std::nullopt;
}

std::optional<std::string> valueOfLine(const std::vector<std::string>& lines, const std::string& key) {
  // The "=" belongs to the prefix, so looking for "http" does not find an "https=" line. The first
  // matching line wins, and its value may hold further "=" signs.
  const std::string prefix = key + "=";
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return std::nullopt;
}

// The lines of a helper answer, or nullopt when the answer does not end with its "end" line.
std::optional<std::vector<std::string>> linesOfAnswer(const std::string& output) {
  // "mode=none\nend\n" splits into "mode=none", "end" and an empty piece after the last line
  // break; the empty piece and "end" are removed. Without the closing line a cut-off answer could
  // pass for a complete one.
  std::vector<std::string> lines = splitAll(output, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty() || lines.back() != "end") return std::nullopt;
  lines.pop_back();
  return lines;
}

}  // namespace

ProxyConfig translateProxyVariables(const ProxyVariables& vars, std::vector<std::string>& notes) {
  ProxyConfig config;
  // The general value is translated only if a scheme needs it, so an unusable all_proxy causes no
  // note when both schemes have their own. A scheme whose own value is set but unusable stays
  // without a proxy and does not fall back to it.
  const bool needsAll = !vars.httpProxy || !vars.httpsProxy;
  const auto all = needsAll ? proxyOfValue(vars.allProxy, vars.allName, notes) : std::nullopt;
  const auto http = vars.httpProxy ? proxyOfValue(vars.httpProxy, vars.httpName, notes) : all;
  const auto https = vars.httpsProxy ? proxyOfValue(vars.httpsProxy, vars.httpsName, notes) : all;
  if (http && https && *http == *https) {
    config.proxy = *http;
  } else if (http || https) {
    std::vector<std::string> entries;
    if (http) entries.push_back("http=" + *http);
    if (https) entries.push_back("https=" + *https);
    config.proxy = join(entries, ";");
  }
  if (vars.noProxy) {
    std::vector<std::string> bypass;
    for (const auto& raw : splitAll(*vars.noProxy, ',')) {
      const std::string entry = trimBlanks(raw);
      if (entry.empty()) continue;
      const std::string form = bypassOfEntry(entry, vars.noProxyName, notes);
      if (!form.empty()) bypass.push_back(form);
    }
    if (!bypass.empty()) config.proxyBypass = join(bypass, ";");
  }
  return config;
}

std::optional<ProxyVariables> proxyVariablesOf(const Environment& env) {
  ProxyVariables vars;
  vars.httpProxy = lookupVariable(env, "http_proxy", vars.httpName);
  vars.httpsProxy = lookupVariable(env, "https_proxy", vars.httpsName);
  vars.noProxy = lookupVariable(env, "no_proxy", vars.noProxyName);
  vars.allProxy = lookupVariable(env, "all_proxy", vars.allName);
  // Being set is enough here, whether or not the value can be used. An environment with nothing
  // but a SOCKS proxy therefore still settles the question: the result is a configuration without
  // a proxy, plus a note, and the desktop is not asked.
  if (!vars.httpProxy && !vars.httpsProxy && !vars.allProxy) return std::nullopt;
  return vars;
}

std::optional<ProxyConfig> parseDesktopSettings(const std::string& output, std::vector<std::string>& notes) {
  const auto lines = linesOfAnswer(output);
  if (!lines) return std::nullopt;
  const auto mode = valueOfLine(*lines, "mode");
  if (!mode) return std::nullopt;
  ProxyConfig config;
  if (*mode == "auto") {
    // Automatic mode without a script address means detection.
    const auto url = valueOfLine(*lines, "autoconfig_url");
    if (url && !url->empty())
      config.autoConfigUrl = *url;
    else
      config.autoDetect = true;
  } else if (*mode == "manual") {
    // allProxy stays unset, so a scheme the desktop names no proxy for gets none. The names are
    // replaced so that notes point to the desktop setting and not to a variable.
    ProxyVariables vars;
    vars.httpName = "org.gnome.system.proxy.http";
    vars.httpsName = "org.gnome.system.proxy.https";
    vars.noProxyName = "org.gnome.system.proxy ignore-hosts";
    vars.httpProxy = valueOfLine(*lines, "http");
    vars.httpsProxy = valueOfLine(*lines, "https");
    vars.noProxy = valueOfLine(*lines, "ignore");
    config = translateProxyVariables(vars, notes);
  } else if (*mode != "none") {
    return std::nullopt;
  }
  return config;
}

std::optional<std::string> parseAutoProxyAnswer(const std::string& output) {
  const auto lines = linesOfAnswer(output);
  if (!lines) return std::nullopt;
  std::vector<std::string> proxies;
  for (const auto& line : *lines) {
    // One line of another kind makes the whole answer malformed.
    if (line.rfind("proxy=", 0) != 0) return std::nullopt;
    proxies.push_back(line.substr(6));
  }
  if (proxies.empty()) return std::nullopt;
  if (proxies.front() == "direct://") return std::string();
  std::vector<std::string> chosen;
  std::vector<std::string> ignored;
  for (const auto& proxy : proxies) {
    if (proxy == "direct://") break;
    if (lower(proxy).rfind("http://", 0) != 0) continue;
    if (auto hostPort = proxyOfValue(proxy, "proxy", ignored)) chosen.push_back(*hostPort);
  }
  if (chosen.empty()) return std::nullopt;
  return join(chosen, ";");
}

SystemProxyServices::SystemProxyServices(std::chrono::milliseconds helperLimit) : m_limit(helperLimit) {}

std::optional<ProxyConfig> SystemProxyServices::userProxyConfig(std::vector<std::string>& notes) {
  const Token self = currentProcessToken();
  // The process's own variables come first. The session is consulted only when they name no proxy
  // and the process carries a user's identity.
  std::optional<ProxyVariables> vars = proxyVariablesOf(currentEnvironment());
  if (!vars && self.carriesIdentity()) {
    if (auto session = findSessionOfUser(self.userName)) vars = proxyVariablesOf(session->environment);
  }
  if (vars) return translateProxyVariables(*vars, notes);

  if (auto output = runHelper({}, {}, &notes)) {
    if (auto config = parseDesktopSettings(*output, notes)) return config;
    notes.push_back("The desktop proxy settings could not be read.");
  }
  // A helper that fails also ends here, so this implementation returns a configuration in every
  // case; an empty one stands for a direct connection.
  return ProxyConfig{};
}

bool SystemProxyServices::crackUrl(const std::string& url, std::string& hostAndPort, std::string& scheme) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) return false;
  const std::string s = url.substr(0, schemeEnd);
  const std::string ls = lower(s);
  int port = 0;
  if (ls == "http")
    port = 80;
  else if (ls == "https")
    port = 443;
  else
    return false;
  std::string authority = url.substr(schemeEnd + 3);
  const auto end = authority.find_first_of("/?#");
  if (end != std::string::npos) authority.resize(end);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    // The brackets stay part of the host, so "[::1]:8443" splits into "[::1]" and ":8443". In both
    // branches authority is afterwards either empty or begins with the colon of the port.
    host = authority.substr(0, close + 1);
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority[0] != ':') return false;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    authority = colon == std::string::npos ? std::string() : authority.substr(colon);
  }
  if (!authority.empty()) {
    const std::string digits = authority.substr(1);
    // Five digits at most keep std::stoi in range; values from 65536 to 99999 are refused by the
    // comparison below. A colon without digits is refused as well.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      return false;
    port = std::stoi(digits);
    if (port > 65535) return false;
  }
  // The buffers hold 63 and 256 characters, the terminating NUL included.
  if (host.empty() || host.size() > 255 || s.size() > 62) return false;
  // The outputs are written after the last check, so they are unchanged when the result is false.
  // The port is printed from its number: "080" comes out as "80".
  hostAndPort = host + ":" + std::to_string(port);
  scheme = s;
  return true;
}

std::optional<std::string> SystemProxyServices::autoProxyForUrl(const std::string& url,
                                                                const ProxyConfig& config) {
  Environment extra;
  extra.emplace_back("PX_CONFIG_ORDER", "envvar");
  if (config.autoDetect)
    extra.emplace_back("http_proxy", "wpad://");
  else if (config.autoConfigUrl && !config.autoConfigUrl->empty())
    extra.emplace_back("http_proxy", "pac+" + *config.autoConfigUrl);
  else
    return std::nullopt;
  const auto output = runHelper({url}, extra, nullptr);
  if (!output) return std::nullopt;
  return parseAutoProxyAnswer(*output);
}

std::optional<std::string> SystemProxyServices::runHelper(const std::vector<std::string>& args,
                                                          const Environment& extra,
                                                          std::vector<std::string>* notes) {
  std::error_code ec;
  // The user the process acts for: itself, or the user a root process carries. Root acting for
  // nobody has no desktop, and no script of anybody's runs as root.
  const Token self = currentProcessToken();
  // Settles in turn whose identity the helper gets, its environment, the pipe for its answer, the
  // reading against a deadline and finally whether the answer counts.
  Token user;
  if (self.uid != 0) {
    user = self;
  } else if (self.carriesIdentity()) {
    auto token = tokenForUser(self.userName, ec);
    if (!token) return std::nullopt;
    user = *token;
    // The user's session variables, those the process carries itself taking precedence.
    if (auto session = findSessionOfUser(self.userName)) user.environment = session->environment;
    for (const auto& kv : self.environment) {
      auto it = std::find_if(user.environment.begin(), user.environment.end(),
                             [&kv](const auto& existing) { return existing.first == kv.first; });
      if (it != user.environment.end())
        it->second = kv.second;
      else
        user.environment.push_back(kv);
    }
  } else {
    return std::nullopt;
  }
  const InstalledTool helper = installedTool(kHelperName);
  if (!helper) {
    if (notes) notes->push_back(helper.problem);
    return std::nullopt;
  }
  const std::string helperPath = helper.path.string();

  Environment env = buildUserEnvironment(user);
  // The user's own proxy variables, in either spelling, must go before the requested ones are
  // added: a leftover no_proxy or https_proxy could change libproxy's choice. The settings query
  // passes no extra variables and keeps the environment as it is.
  if (!extra.empty()) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const auto& kv) {
                               const std::string name = lower(kv.first);
                               return name == "http_proxy" || name == "https_proxy" || name == "no_proxy" ||
                                      name == "all_proxy";
                             }),
              env.end());
    env.insert(env.end(), extra.begin(), extra.end());
  }

  // The answer comes through a pipe, read up to the longest answer there can be: whatever the
  // helper or its children write beyond that is never read, stored or waited for.
  int ends[2];
  // Close-on-exec keeps both ends out of programs that other threads may start meanwhile; a stray
  // copy of the write end would hold back the end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  files::Descriptor reader(ends[0]);
  files::Descriptor writer(ends[1]);

  std::optional<std::string> answer;
  StartOptions options;
  // The options point to user and handle, which must therefore outlive the call of startProcess.
  options.token = &user;
  options.environment = env;
  options.outputDescriptor = writer.get();
  ProcessHandle handle;
  options.pinned = &handle;
  std::vector<std::string> argv{helperPath};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = startProcess(helperPath, argv, options, ec);
  writer.reset();  // the helper's copy alone keeps the pipe open
  if (!pid) return std::nullopt;
  // One deadline covers both the reading and the wait for the exit, so a helper that answers
  // slowly has less time left to end.
  const auto deadline = std::chrono::steady_clock::now() + m_limit;
  std::string bytes;
  bool tooLong = false;
  bool ended = !handle.valid();
  bool closed = false;
  char chunk[4096];
  while (!closed && !tooLong) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This also keeps a negative timeout from poll, which would wait without limit. The remaining
    // time is computed anew in each round, so interruptions and small pieces of output do not
    // extend it.
    if (left.count() <= 0) break;
    struct pollfd watched[2] = {{reader.get(), POLLIN, 0}, {handle.descriptor(), POLLIN, 0}};
    const int count =
        ::poll(watched, handle.descriptor() >= 0 && !ended ? 2 : 1, static_cast<int>(left.count()));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // The pipe is served before the exit is looked at, so output that is ready is read first. Any
    // event counts, since a closed pipe may report a hang-up without data, and read then returns
    // 0.
    if (watched[0].revents != 0) {
      const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed = true;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(n));
      // Exactly 65536 bytes are still accepted. Since the check follows each piece, the buffer
      // exceeds the limit by at most one chunk.
      tooLong = bytes.size() > kMaxHelperAnswer;
      continue;
    }
    if (watched[1].revents != 0) {
      // The helper ended; what it wrote is in the pipe already (a child of its own that keeps the
      // pipe open is not waited for).
      ended = true;
      // Without O_NONBLOCK the last read would block for as long as a child of the helper holds
      // the pipe open; with it, an empty pipe ends the loop.
      const int fl = ::fcntl(reader.get(), F_GETFL);
      if (fl >= 0) ::fcntl(reader.get(), F_SETFL, fl | O_NONBLOCK);
      for (;;) {
        const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if ((tooLong = bytes.size() > kMaxHelperAnswer)) break;
      }
      closed = true;
    }
  }
  // Closed before the wait, so that a helper still writing gets an error or SIGPIPE instead of
  // blocking on a full pipe until the deadline.
  reader.reset();
  if (tooLong) {
    if (handle.valid()) handle.signal(SIGKILL);
  } else {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The end of the output is not yet the end of the process, so the exit gets the time that
    // remains. After a timeout that is zero, which leaves a mere check before the kill.
    ended = !handle.valid() || handle.waitForExit(std::max(left, std::chrono::milliseconds(0)));
    if (!ended && handle.valid()) handle.signal(SIGKILL);
  }
  // The status is asked for after every successful start, killed or not. Bytes from a helper that
  // failed, overran or was killed are discarded, even if they look complete.
  const auto status = waitChild(*pid, true);
  // An answer is a few lines; a longer one is no answer.
  if (ended && !tooLong && status && *status == 0) answer = std::move(bytes);
  return answer;
}

ProxyServices& systemProxyServices() {
  // Built on the first call, which the language makes safe between threads, and shared by all
  // callers afterwards.
  static SystemProxyServices services;
  return services;
}

}  // namespace tessaband::platform
