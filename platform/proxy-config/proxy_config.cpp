// proxy-config: the desktop's proxy settings of the user it runs as and, given a URL, the proxy that
// libproxy chooses for that URL. The callers start it as the user they act for, so that neither the
// user's settings nor a downloaded configuration script are ever handled by a program of another
// account.
//
//   proxy-config        prints the GNOME proxy settings ("org.gnome.system.proxy"):
//                         mode=none|auto|manual
//                         autoconfig_url=<script URL>          (mode auto)
//                         http=<host[:port]> https=<host[:port]> ignore=<host,host,...>  (mode manual)
//   proxy-config URL    prints libproxy's answers for the URL, one "proxy=<answer>" line each, in
//                       the order libproxy gives them (for example "http://10.1.2.3:8080",
//                       "direct://"); the caller chooses the configuration through PX_CONFIG_ORDER
//                       and http_proxy.
//   proxy-config --help prints the usage.
// Every answer ends with the line "end"; the authentication keys are never read. Exit status 0
// after an answer, 2 for a wrong command line (named on standard error, with the usage).
#include <gio/gio.h>
#include <proxy.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// A value on one line: line breaks cannot be part of a host, a port or a URL.
std::string oneLine(const char* text) {
  std::string out;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p)
    if (*p != '\n' && *p != '\r') out += *p;
  return out;
}

std::string stringKey(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string out = oneLine(value);
  g_free(value);
  return out;
}

// "host:port", "host" for port 0, empty without a host.
std::string hostAndPort(GSettings* parent, const char* child) {
  GSettings* settings = g_settings_get_child(parent, child);
  if (settings == nullptr) return std::string();
  std::string host = stringKey(settings, "host");
  const int port = g_settings_get_int(settings, "port");
  g_object_unref(settings);
  if (host.empty()) return host;
  return port > 0 ? host + ":" + std::to_string(port) : host;
}

void printSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (schema == nullptr) {  // g_settings_new would abort on a missing schema
    std::printf("mode=none\n");
    return;
  }
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  const std::string mode = stringKey(settings, "mode");
  if (mode == "auto") {
    std::printf("mode=auto\nautoconfig_url=%s\n", stringKey(settings, "autoconfig-url").c_str());
  } else if (mode == "manual") {
    const std::string http = hostAndPort(settings, "http");
    std::string https = hostAndPort(settings, "https");
    if (g_settings_get_boolean(settings, "use-same-proxy")) https = http;
    std::string ignore;
    gchar** hosts = g_settings_get_strv(settings, "ignore-hosts");
    for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) {
      if (!ignore.empty()) ignore += ",";
      ignore += oneLine(*h);
    }
    g_strfreev(hosts);
    std::printf("mode=manual\n");
    if (!http.empty()) std::printf("http=%s\n", http.c_str());
    if (!https.empty()) std::printf("https=%s\n", https.c_str());
    if (!ignore.empty()) std::printf("ignore=%s\n", ignore.c_str());
  } else {
    std::printf("mode=none\n");
  }
  g_object_unref(settings);
}

// The factory is never freed: libproxy's script engine (JavaScriptCore) keeps threads of its own
// that crash now and then while the library is torn down, and the answer would be lost with them.
// The caller ends the process with _exit once the answer is written.
void printProxies(const char* url) {
  pxProxyFactory* factory = px_proxy_factory_new();
  if (factory == nullptr) return;
  char** proxies = px_proxy_factory_get_proxies(factory, url);
  for (char** p = proxies; p != nullptr && *p != nullptr; ++p) std::printf("proxy=%s\n", oneLine(*p).c_str());
  if (proxies != nullptr) px_proxy_factory_free_proxies(proxies);
}

constexpr char kUsage[] =
    "Usage: proxy-config [URL]\n"
    "  proxy-config        prints the desktop's proxy settings (org.gnome.system.proxy)\n"
    "  proxy-config URL    prints the proxies libproxy chooses for the URL\n"
    "  proxy-config --help prints this usage\n";

}  // namespace

int main(int argc, char** argv) {
  // No URL begins with "-": such a word is a switch, and the only one is --help.
  const std::string word = argc >= 2 ? argv[1] : "";
  if (argc == 2 && (word == "--help" || word == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc > 2 || (!word.empty() && word[0] == '-')) {
    std::fprintf(stderr, "proxy-config: %s\n\n%s",
                 argc > 2 ? "one URL at most" : ("unknown switch " + word).c_str(), kUsage);
    return 2;
  }
  // Library warnings must not mix with the answer (the caller may read both streams as one).
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  if (argc == 2)
    printProxies(argv[1]);
  else
    printSettings();
  std::printf("end\n");
  // No exit handlers, no library teardown (see printProxies).
  ::_exit(std::fflush(stdout) == 0 ? 0 : 1);
}
