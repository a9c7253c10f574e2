#pragma once
// The server addresses of one environment of the maker's servers, chosen by its server type
// ("server_type" of the download module's customisation file). The programs only look up the
// proxy for the software-information URL and hand it to the download module; they never connect
// to these hosts themselves. The hosts are build settings (cache settings in this folder's CMakeLists.txt).
#include <string>

namespace tessaband {
namespace http_client {

class URLGenerator {
 public:
  static const std::string SERVER_TYPE_STUB_LOCAL;   // "stub_local"
  static const std::string SERVER_TYPE_STUB_DEP;     // "stub_dep"
  static const std::string SERVER_TYPE_TEST_ENV;     // "test_env"
  static const std::string SERVER_TYPE_STAGING_ENV;  // "staging_env"
  static const std::string SERVER_TYPE_PRODUCT_ENV;  // "product_env"

  // The production addresses.
  URLGenerator();
  virtual ~URLGenerator();

  // All addresses of the type; a type that is not one of the four above exactly (case and blanks
  // count) means production.
  void setServerType(std::string serverType);

  // software-information URL + context name + "/software".
  std::string getSoftwareInfoUrl();

  // "product_env".
  static std::string getDefaultServerType();

 private:
  friend class URLGeneratorInspector;  // tests read the fields that nothing else reads

  std::string m_softwareInfoUrl;
  std::string m_downloadBaseUrl;
  std::string m_contextName;
  std::string m_infoRoot;
  std::string m_infoUrl;
};

}  // namespace http_client
}  // namespace tessaband
