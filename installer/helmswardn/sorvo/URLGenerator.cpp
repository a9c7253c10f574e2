/*
 * Maps a server type to the set of addresses of one environment and composes the
 * software-information URL from it. The constructor selects production, so an object is usable at
 * once; setServerType replaces the whole set, and getSoftwareInfoUrl joins the stored pieces at
 * each call and so follows the latest type.
 */
#include "installer/helmswardn/sorvo/URLGenerator.h"

#include <utility>

// The hosts come from the build (cache settings of this folder's CMakeLists.txt).
#ifndef TESSABAND_STUB_LOCAL_HOST
#error "the server hosts are set by the build"
#endif

namespace tessaband {
namespace http_client {

// Construct no static URLGenerator in another translation unit: it could read these strings before
// they are constructed.
const std::string URLGenerator::SERVER_TYPE_STUB_LOCAL = "stub_local";
const std::string URLGenerator::SERVER_TYPE_STUB_DEP = "stub_dep";
const std::string URLGenerator::SERVER_TYPE_TEST_ENV = "test_env";
const std::string URLGenerator::SERVER_TYPE_STAGING_ENV = "staging_env";
const std::string URLGenerator::SERVER_TYPE_PRODUCT_ENV = "product_env";

namespace {

// The braces below fill the fields by position, and all are strings, so a swapped pair would still
// compile.
struct Row {
  std::string softwareInfoUrl;
  std::string downloadBaseUrl;
  std::string contextName;
  std::string infoRoot;
  std::string infoUrl;
};

// The closing slash is needed because paths and context names are appended directly.
std::string https(const char* host) { return std::string("https://") + host + "/"; }

Row stubRow(const char* host) {
  const std::string base = std::string("https://") + host + ":3000/";
  return Row{base, base, "ContextName", "KVRootDir_Info", base};
}

Row rowOf(const std::string& type) {
  if (type == URLGenerator::SERVER_TYPE_STUB_LOCAL) return stubRow(TESSABAND_STUB_LOCAL_HOST);
  if (type == URLGenerator::SERVER_TYPE_STUB_DEP) return stubRow(TESSABAND_STUB_DEP_HOST);
  // The three real environments share one download host and differ there only by path: p2 for
  // test, p1 for staging, p0 for production.
  if (type == URLGenerator::SERVER_TYPE_TEST_ENV)
    return Row{https(TESSABAND_SOFTINFO_HOST_TEST), https(TESSABAND_DOWNLOAD_HOST) + "brelt_pub/p2/",
               "brelt_p2", "info", https(TESSABAND_INFO_HOST_TEST)};
  if (type == URLGenerator::SERVER_TYPE_STAGING_ENV)
    return Row{https(TESSABAND_SOFTINFO_HOST_STAGING), https(TESSABAND_DOWNLOAD_HOST) + "brelt_pub/p1/",
               "brelt_p1", "info", https(TESSABAND_INFO_HOST_STAGING)};
  // Has no test of its own, so "product_env" and unknown types both end here.
  return Row{https(TESSABAND_SOFTINFO_HOST_PRODUCT), https(TESSABAND_DOWNLOAD_HOST) + "brelt_pub/p0/",
             "brelt", "info", https(TESSABAND_INFO_HOST_PRODUCT)};
}

}  // namespace

URLGenerator::URLGenerator() { setServerType(SERVER_TYPE_PRODUCT_ENV); }

URLGenerator::~URLGenerator() = default;

void URLGenerator::setServerType(std::string serverType) {
  // The row is complete before a member changes, and all five are replaced together, so addresses
  // of two environments never mix.
  Row row = rowOf(serverType);
  m_softwareInfoUrl = std::move(row.softwareInfoUrl);
  m_downloadBaseUrl = std::move(row.downloadBaseUrl);
  m_contextName = std::move(row.contextName);
  m_infoRoot = std::move(row.infoRoot);
  m_infoUrl = std::move(row.infoUrl);
}

std::string URLGenerator::getSoftwareInfoUrl() { return m_softwareInfoUrl + m_contextName + "/software"; }

std::string URLGenerator::getDefaultServerType() { return SERVER_TYPE_PRODUCT_ENV; }

}  // namespace http_client
}  // namespace tessaband
