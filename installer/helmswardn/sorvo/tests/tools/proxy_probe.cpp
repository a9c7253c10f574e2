// Proxy discovery in a process of its own, with the environment its test gives it.
//   proxy_probe lookup TYPE...                    getProxyUrl of each server type's software-information
//                                                 URL: "TYPE [answer]" per line
//   proxy_probe config                            the user's proxy configuration
//   proxy_probe auto LIMIT_MS URL SCRIPT           automatic configuration with the script URL
// Log lines go where the machine's logsetting.json sends them. The helper is the one of the install
// tree the probe is staged in (PREFIX/bin/proxy-config beside PREFIX/<folder>/proxy_probe).
#include <chrono>
#include <iostream>
#include <string>

#include "common/Logging.h"
#include "installer/helmswardn/sorvo/SystemNetwork.h"
#include "installer/helmswardn/sorvo/URLGenerator.h"

namespace {
const char* show(const std::optional<std::string>& text) { return text ? text->c_str() : "(none)"; }
}  // namespace

int main(int argc, char** argv) {
  tessaband::logging::setProgramName(L"proxyprobe");
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "lookup") {
    for (int i = 2; i < argc; ++i) {
      tessaband::http_client::URLGenerator generator;
      generator.setServerType(argv[i]);
      const std::string proxy = tessaband::SystemNetwork::getProxyUrl(generator.getSoftwareInfoUrl());
      std::cout << argv[i] << " [" << proxy << "]" << std::endl;
    }
    return 0;
  }
  if (command == "config" && argc == 2) {
    std::vector<std::string> notes;
    const auto config = tessaband::platform::systemProxyServices().userProxyConfig(notes);
    if (!config) {
      std::cout << "no configuration" << std::endl;
      return 0;
    }
    std::cout << "autodetect=" << config->autoDetect << "\nscript=" << show(config->autoConfigUrl)
              << "\nproxy=" << show(config->proxy) << "\nbypass=" << show(config->proxyBypass) << "\n";
    for (const auto& note : notes) std::cout << "note=" << note << "\n";
    std::cout << std::flush;
    return 0;
  }
  if (command == "auto" && argc == 5) {
    tessaband::platform::SystemProxyServices services(std::chrono::milliseconds(std::stol(argv[2])));
    tessaband::platform::ProxyConfig config;
    config.autoConfigUrl = argv[4];
    const auto answer = services.autoProxyForUrl(argv[3], config);
    std::cout << (answer ? "answer=[" + *answer + "]" : std::string("failed")) << std::endl;
    return 0;
  }
  return 2;
}
