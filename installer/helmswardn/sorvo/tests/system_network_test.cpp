// Proxy discovery: the text functions of the static settings with their edge cases, URL cracking,
// the translation of proxy variables and of the helper's answers, and the whole flow over a double
// of the platform's proxy services.
#include <gtest/gtest.h>

#include "installer/helmswardn/sorvo/SystemNetwork.h"
#include "testsupport/log_capture.h"

namespace {
const auto* const kLogs =
    ::testing::AddGlobalTestEnvironment(new tessaband::test::LogCaptureEnvironment(L"systemnetworktest"));

using tessaband::SystemNetwork;
using tessaband::platform::ProxyConfig;
using tessaband::platform::ProxyVariables;
using tessaband::test::countOf;
using tessaband::test::LogCapture;

TEST(SystemNetworkTextTest, BypassList) {
  const struct {
    const wchar_t* list;  // null: no list
    const wchar_t* hostAndPort;
    bool bypassed;
  } cases[] = {
      {nullptr, L"intranet:80", false},
      {L"<local>", L"intranet:443", true},
      {L"<local>", L"host.example:443", false},
      {L"<local>;*.example", L"host.example:443", true},  // not bypassed by <local>, by the next entry
      {L"<LOCAL>", L"intranet:80", false},                // case counts
      {L"*.example.com", L"www.example.com:8080", true},  // any port
      {L"*.example.com", L"WWW.Example.COM:443", true},   // any letter case
      {L"*.example.com:8443", L"www.example.com:443", false},
      {L"*.example.com:8443", L"www.example.com:8443", true},
      {L"*.example.com:443", L"www.example.com:443", true},
      {L"a.test; b.test", L"b.test:80", false},  // entries are not trimmed
      {L"a.test;b.test", L"b.test:80", true},
      {L"a.test;", L"a.test:80", true},
      {L"", L"a.test:80", false},
      {L"10.*", L"10.1.2.3:443", true},
      {L"(", L"a.test:80", false},              // not a valid expression: matches nothing
      {L"a?.test;b.test", L"b.test:80", true},  // a refused entry leaves the others
      {L"a?.test", L".test:80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SystemNetwork::searchBypassList(c.list, c.hostAndPort), c.bypassed)
        << (c.list ? c.list : L"(null)") << " / " << c.hostAndPort;
}

// An entry that holds an operator of a regular expression or a line break is ignored with a line
// that names its place and the character, never the entry (which may hold the line break).
TEST(SystemNetworkTextTest, ARefusedBypassEntryIsNamedInALine) {
  const auto mark = LogCapture::mark();
  EXPECT_FALSE(SystemNetwork::searchBypassList(L"*.a.test;(x|y).test;b\nforged line", L"x.test:80"));
  const std::string log = LogCapture::since(mark);
  EXPECT_NE(log.find("proxy bypass entry 2 ignored: it holds U+0028, which bypass entries may not hold here"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("proxy bypass entry 3 ignored: it holds U+000A"), std::string::npos) << log;
  EXPECT_EQ(log.find("forged line"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "[Error]"), 2u) << log;
}

TEST(SystemNetworkTextTest, ProxyListBySchemeAndTraceLines) {
  const struct {
    const wchar_t* list;
    bool single;
    const wchar_t* http;
    const wchar_t* https;
  } cases[] = {
      {L"proxy.example:8080", true, L"", L""},     {L"http=h1:80;https=h2:8443", false, L"h1:80", L"h2:8443"},
      {L"p1:80;p2:80", false, L"", L""},            // no entry of two parts
      {L"https=;https=h:1", false, L"", L""},       // the empty entry wins, later ones unread
      {L"HTTPS=h:1;http=h:2", false, L"h:2", L""},  // case counts
      {L"https=a=b;https=c", false, L"", L"c"},     // three parts do not count
      {L"http=h1:80;", false, L"h1:80", L""},      {L"", true, L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemNetwork::isSingleProxyUrlForAllScheme(c.list), c.single) << c.list;
    EXPECT_EQ(SystemNetwork::matchProxyUrlbyScheme(c.list, L"http"), c.http) << c.list;
    EXPECT_EQ(SystemNetwork::matchProxyUrlbyScheme(c.list, L"https"), c.https) << c.list;
    EXPECT_EQ(SystemNetwork::matchProxyUrlbyScheme(c.list, L"ftp"), L"") << c.list;
  }
  const auto mark = LogCapture::mark();
  SystemNetwork::searchBypassList(L"<local>", L"intranet:80");
  SystemNetwork::isSingleProxyUrlForAllScheme(L"a;b");
  SystemNetwork::matchProxyUrlbyScheme(L"", L"http");
  const std::string log = LogCapture::since(mark);
  for (const char* line : {"[tessaband::SystemNetwork::searchBypassList() in SystemNetwork.cpp, line ",
                           "]Trace::In\n", "]Trace::Out result = 1\n",
                           "[tessaband::SystemNetwork::isSingleProxyUrlForAllScheme() in SystemNetwork.cpp",
                           "]Trace::Out result = 0\n",
                           "[tessaband::SystemNetwork::matchProxyUrlbyScheme() in SystemNetwork.cpp"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(countOf(log, "[Info]"), 6u) << log;
  EXPECT_EQ(countOf(log, "]Trace::Out\n"), 1u) << "matchProxyUrlbyScheme ends without a result\n" << log;
}

TEST(ProxyServicesTest, CrackUrl) {
  const std::string longHost(255, 'h');
  const struct {
    std::string url;
    bool ok;
    const char* hostAndPort;
    const char* scheme;
  } cases[] = {
      {"https://softinfo.example/brelt/software", true, "softinfo.example:443", "https"},
      {"http://softinfo.example", true, "softinfo.example:80", "http"},
      {"HTTPS://Host.Example:8443/x?y#z", true, "Host.Example:8443", "HTTPS"},
      {"https://user:secret@host.example:3000/", true, "host.example:3000", "https"},
      {"https://[::1]:3000/", true, "[::1]:3000", "https"},
      {"https://" + longHost + "/", true, nullptr, "https"},
      {"https://" + longHost + "h/", false, "", ""},  // 256 characters do not fit with the NUL
      {"ftp://files.example/", false, "", ""},
      {"socks5://p:1080", false, "", ""},
      {"https://host.example:99999/", false, "", ""},
      {"https://host.example:/", false, "", ""},
      {"https://:443/", false, "", ""},
      {"host.example:443", false, "", ""},
      {"", false, "", ""},
  };
  tessaband::platform::SystemProxyServices services;
  for (const auto& c : cases) {
    std::string hostAndPort = "unchanged", scheme = "unchanged";
    ASSERT_EQ(services.crackUrl(c.url, hostAndPort, scheme), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(hostAndPort, "unchanged") << c.url;
      continue;
    }
    EXPECT_EQ(hostAndPort, c.hostAndPort ? std::string(c.hostAndPort) : longHost + ":443") << c.url;
    EXPECT_EQ(scheme, c.scheme) << c.url;
  }
}

TEST(ProxyServicesTest, TranslationOfProxyVariables) {
  using Opt = std::optional<std::string>;
  const struct {
    const char* what;
    Opt http, https, noProxy;
    Opt proxy, bypass;
    std::vector<std::string> noteWords;  // each note names its variable
  } cases[] = {
      {"one proxy for both, credentials dropped",
       "http://alice:s3cret@proxy.example:3128/",
       "http://alice:s3cret@proxy.example:3128",
       {},
       "proxy.example:3128",
       {},
       {}},
      {"http alone", "proxy.example:8080", {}, {}, "http=proxy.example:8080", {}, {}},
      {"a password with \"/\" and \"@\"",
       "http://u:s3cret/x@y@proxy.example:1/",
       {},
       {},
       "http=proxy.example:1",
       {},
       {}},
      {"https alone", {}, "http://p2.example:8443", {}, "https=p2.example:8443", {}, {}},
      {"different proxies",
       "HTTP://a.example:1",
       "b.example:2",
       {},
       "http=a.example:1;https=b.example:2",
       {},
       {}},
      {"no port", "proxy.example", "proxy.example/", {}, "proxy.example", {}, {}},
      {"socks is skipped",
       "socks5://bob:pw@s.example:1080",
       "b.example:2",
       {},
       "https=b.example:2",
       {},
       {"http_proxy"}},
      {"an https proxy URL is skipped", {}, "https://p.example:443", {}, {}, {}, {"https_proxy"}},
      {"empty values", "", " ", "", {}, {}, {}},
      {"bypass forms",
       "p:1",
       "p:1",
       "localhost, .example.com,*.corp.test ,10.0.0.0/8,192.168.1.0/24,127.0.0.1/32,host.example:8080,*,,",
       "p:1",
       "localhost;*.localhost;example.com;*.example.com;corp.test;*.corp.test;10.*;192.168.1.*;127.0.0.1;"
       "host.example:8080;*.host.example:8080;*",
       {}},
      {"unsupported bypass entries",
       "p:1",
       "p:1",
       "172.16.0.0/12,::1,[fe80::1],fe80::/10,a.test,999.1.1.1/8",
       "p:1",
       "a.test;*.a.test",
       {"no_proxy", "no_proxy", "no_proxy", "no_proxy", "no_proxy"}},
      {"bypass without proxy", {}, {}, "a.test", {}, "a.test;*.a.test", {}},
  };
  for (const auto& c : cases) {
    ProxyVariables vars;
    vars.httpProxy = c.http;
    vars.httpsProxy = c.https;
    vars.noProxy = c.noProxy;
    std::vector<std::string> notes;
    const ProxyConfig config = tessaband::platform::translateProxyVariables(vars, notes);
    EXPECT_FALSE(config.autoDetect) << c.what;
    EXPECT_EQ(config.autoConfigUrl, std::nullopt) << c.what;
    EXPECT_EQ(config.proxy, c.proxy) << c.what;
    EXPECT_EQ(config.proxyBypass, c.bypass) << c.what;
    ASSERT_EQ(notes.size(), c.noteWords.size()) << c.what;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_NE(notes[i].find(c.noteWords[i]), std::string::npos) << c.what << ": " << notes[i];
      for (const char* value : {"s3cret", "pw", "bob", "s.example", "p.example"})
        EXPECT_EQ(notes[i].find(value), std::string::npos) << c.what << ": " << notes[i];
    }
    for (const auto& field : {config.proxy, config.proxyBypass}) {
      if (field) {
        EXPECT_EQ(field->find('@'), std::string::npos) << c.what;
      }
    }
  }
}

TEST(ProxyServicesTest, OnlyTheProxyVariablesMakeTheEnvironmentTheSource) {
  using tessaband::platform::Environment;
  const struct {
    const char* what;
    Environment env;
    bool source;
    std::optional<std::string> proxy;
  } cases[] = {
      {"nothing", {}, false, {}},
      {"no_proxy alone", {{"no_proxy", "localhost"}}, false, {}},
      {"NO_PROXY alone", {{"NO_PROXY", "localhost"}}, false, {}},
      {"http_proxy", {{"http_proxy", "h:1"}, {"no_proxy", "a.test"}}, true, std::string("http=h:1")},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "s:2"}}, true, std::string("https=s:2")},
      {"all_proxy for both", {{"all_proxy", "a:3"}}, true, std::string("a:3")},
      {"ALL_PROXY under http_proxy",
       {{"ALL_PROXY", "a:3"}, {"http_proxy", "h:1"}},
       true,
       std::string("http=h:1;https=a:3")},
      {"empty values", {{"http_proxy", ""}, {"all_proxy", ""}, {"no_proxy", "x"}}, false, {}},
  };
  for (const auto& c : cases) {
    const auto vars = tessaband::platform::proxyVariablesOf(c.env);
    EXPECT_EQ(vars.has_value(), c.source) << c.what;
    if (!vars) continue;
    std::vector<std::string> notes;
    EXPECT_EQ(tessaband::platform::translateProxyVariables(*vars, notes).proxy, c.proxy) << c.what;
  }
}

TEST(ProxyServicesTest, HelperAnswers) {
  using Opt = std::optional<std::string>;
  const struct {
    const char* output;
    Opt proxy;
  } autoCases[] = {
      {"proxy=direct://\nend\n", ""},
      {"proxy=direct://\nproxy=http://p:1\nend\n", ""},
      {"proxy=http://10.1.2.3:8080\nend\n", "10.1.2.3:8080"},
      {"proxy=http://a:1\nproxy=socks://s:2\nproxy=http://u:pw@b:2/\nproxy=direct://\nproxy=http://"
       "c:3\nend\n",
       "a:1;b:2"},
      {"proxy=socks://s:2\nend\n", {}},
      {"end\n", {}},
      {"", {}},
      {"proxy=http://a:1\n", {}},  // cut short
      {"proxy=http://a:1\nnoise\nend\n", {}},
  };
  for (const auto& c : autoCases)
    EXPECT_EQ(tessaband::platform::parseAutoProxyAnswer(c.output), c.proxy) << c.output;

  const struct {
    const char* output;
    std::optional<ProxyConfig> config;
  } desktopCases[] = {
      {"mode=none\nend\n", ProxyConfig{}},
      {"mode=auto\nautoconfig_url=http://wpad.example/p.pac\nend\n",
       ProxyConfig{false, std::string("http://wpad.example/p.pac"), {}, {}}},
      {"mode=auto\nautoconfig_url=\nend\n", ProxyConfig{true, {}, {}, {}}},
      {"mode=manual\nhttp=h.example:3128\nhttps=h.example:3128\nignore=localhost,10.0.0.0/8\nend\n",
       ProxyConfig{false, {}, std::string("h.example:3128"), std::string("localhost;*.localhost;10.*")}},
      {"mode=manual\nhttp=h.example:3128\nend\n",
       ProxyConfig{false, {}, std::string("http=h.example:3128"), {}}},
      {"mode=manual\nend\n", ProxyConfig{}},
      {"mode=other\nend\n", std::nullopt},
      {"mode=manual\n", std::nullopt},
      {"end\n", std::nullopt},
  };
  for (const auto& c : desktopCases) {
    std::vector<std::string> notes;
    EXPECT_EQ(tessaband::platform::parseDesktopSettings(c.output, notes), c.config) << c.output;
  }
}

// The platform's proxy services as a test chooses them.
class FakeProxyServices : public tessaband::platform::ProxyServices {
 public:
  std::optional<ProxyConfig> config;
  std::optional<std::string> autoAnswer;
  std::vector<std::string> notes;
  int autoCalls = 0;

  std::optional<ProxyConfig> userProxyConfig(std::vector<std::string>& out) override {
    out = notes;
    return config;
  }
  bool crackUrl(const std::string& url, std::string& hostAndPort, std::string& scheme) override {
    return tessaband::platform::SystemProxyServices().crackUrl(url, hostAndPort, scheme);
  }
  std::optional<std::string> autoProxyForUrl(const std::string&, const ProxyConfig&) override {
    ++autoCalls;
    return autoAnswer;
  }
};

TEST(SystemNetworkFlowTest, AutomaticThenStaticSettings) {
  using Opt = std::optional<std::string>;
  const Opt none;
  const struct {
    const char* what;
    std::optional<ProxyConfig> config;
    Opt autoAnswer;
    const char* url;
    const char* proxy;
    std::vector<const char*> logged;
    std::vector<const char*> notLogged;
  } cases[] = {
      {"settings cannot be read",
       std::nullopt,
       none,
       "https://h.example/",
       "",
       {"]::WinHttpGetIEProxyConfigForCurrentUser == FALSE\n"},
       {"Trace::In"}},
      {"detection chooses direct, static list ignored",
       ProxyConfig{true, {}, std::string("p:1"), {}},
       "",
       "https://h.example/",
       "",
       {"]WINHTTP_PROXY_INFO.lpszProxy == NULL\n"},
       {"Trace::In", "!= NULL"}},
      {"script chooses proxies, passed on whole",
       ProxyConfig{false, std::string("http://s/p.pac"), {}, {}},
       "a:1;b:2",
       "https://h.example/",
       "a:1;b:2",
       {"]WINHTTP_PROXY_INFO.lpszProxy != NULL\n"},
       {"== NULL"}},
      {"automatic configuration fails: static settings decide",
       ProxyConfig{true, {}, std::string("p.example:3128"), {}},
       none,
       "https://h.example/",
       "p.example:3128",
       {"searchBypassList", "isSingleProxyUrlForAllScheme() in SystemNetwork.cpp, line"},
       {"lpszProxy"}},
      {"one proxy for every scheme: the whole text for an http URL too",
       ProxyConfig{false, {}, std::string("p.example:3128"), std::string("*.other.test")},
       none,
       "http://h.example:8080/",
       "p.example:3128",
       {"Trace::Out result = 1\n"},
       {"matchProxyUrlbyScheme"}},
      {"no static list: empty, bypass list not read",
       ProxyConfig{false, {}, {}, std::string("*")},
       none,
       "https://h.example/",
       "",
       {},
       {"Trace::In", "lpszProxy"}},
      {"bypassed host",
       ProxyConfig{false, {}, std::string("p:1"), std::string("<local>;*.example.com")},
       none,
       "https://www.EXAMPLE.com/x",
       "",
       {"Trace::Out result = 1\n"},
       {"isSingleProxyUrlForAllScheme"}},
      {"host not bypassed",
       ProxyConfig{false, {}, std::string("p:1"), std::string("<local>;*.example.com")},
       none,
       "https://other.test/x",
       "p:1",
       {"Trace::Out result = 0\n"},
       {}},
      {"scheme entry for https",
       ProxyConfig{false, {}, std::string("http=h1:80;https=h2:8443"), {}},
       none,
       "https://h.example/",
       "h2:8443",
       {"matchProxyUrlbyScheme"},
       {}},
      {"scheme entry for http",
       ProxyConfig{false, {}, std::string("http=h1:80;https=h2:8443"), {}},
       none,
       "http://h.example/",
       "h1:80",
       {},
       {}},
      {"only an http entry: https goes direct",
       ProxyConfig{false, {}, std::string("http=h1:80"), {}},
       none,
       "https://h.example/",
       "",
       {},
       {}},
      {"URL that cannot be cracked",
       ProxyConfig{false, {}, std::string("p:1"), {}},
       none,
       "ftp://h.example/",
       "",
       {},
       {"searchBypassList"}},
      {"URL that is not UTF-8",
       ProxyConfig{false, {}, std::string("p:1"), {}},
       none,
       "https://h\xff.example/",
       "",
       {},
       {"searchBypassList"}},
  };
  for (const auto& c : cases) {
    FakeProxyServices services;
    services.config = c.config;
    services.autoAnswer = c.autoAnswer;
    const auto mark = LogCapture::mark();
    EXPECT_EQ(SystemNetwork::getProxyUrl(c.url, services), c.proxy) << c.what;
    const std::string log = LogCapture::since(mark);
    for (const char* line : c.logged)
      EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << line << "\n" << log;
    for (const char* line : c.notLogged)
      EXPECT_EQ(log.find(line), std::string::npos) << c.what << ": " << line << "\n" << log;
    const bool automatic = c.config && (c.config->autoDetect || c.config->autoConfigUrl);
    EXPECT_EQ(services.autoCalls, automatic ? 1 : 0) << c.what;
  }
}

TEST(SystemNetworkFlowTest, NotesAreLoggedAtInfo) {
  FakeProxyServices services;
  services.config = ProxyConfig{};
  services.notes = {"http_proxy is not used: only http proxies are supported."};
  const auto mark = LogCapture::mark();
  EXPECT_EQ(SystemNetwork::getProxyUrl("https://h.example/", services), "");
  const std::string log = LogCapture::since(mark);
  EXPECT_NE(log.find("[Info]"), std::string::npos);
  EXPECT_NE(log.find("]http_proxy is not used: only http proxies are supported.\n"), std::string::npos)
      << log;
}

}  // namespace
