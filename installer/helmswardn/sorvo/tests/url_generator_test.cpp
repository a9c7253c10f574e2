// The server addresses of every server type: the exact types choose their rows, everything else
// (letter case, blanks, the empty text, unknown names) and a new object mean production.
#include <gtest/gtest.h>

#include "installer/helmswardn/sorvo/URLGenerator.h"

namespace tessaband::http_client {

// Reads the fields that the class keeps for no reader of its own.
class URLGeneratorInspector {
 public:
  struct Fields {
    std::string softwareInfoUrl, downloadBaseUrl, contextName, infoRoot, infoUrl;
    bool operator==(const Fields& o) const {
      return softwareInfoUrl == o.softwareInfoUrl && downloadBaseUrl == o.downloadBaseUrl &&
             contextName == o.contextName && infoRoot == o.infoRoot && infoUrl == o.infoUrl;
    }
  };
  static Fields of(const URLGenerator& g) {
    return {g.m_softwareInfoUrl, g.m_downloadBaseUrl, g.m_contextName, g.m_infoRoot, g.m_infoUrl};
  }
};

void PrintTo(const URLGeneratorInspector::Fields& f, std::ostream* os) {
  *os << f.softwareInfoUrl << " | " << f.downloadBaseUrl << " | " << f.contextName << " | " << f.infoRoot
      << " | " << f.infoUrl;
}

namespace {

using Fields = URLGeneratorInspector::Fields;

std::string https(const char* host) { return std::string("https://") + host + "/"; }
const std::string kDownload = https(TESSABAND_DOWNLOAD_HOST);
const std::string kStubLocal = std::string("https://") + TESSABAND_STUB_LOCAL_HOST + ":3000/";
const std::string kStubDep = std::string("https://") + TESSABAND_STUB_DEP_HOST + ":3000/";
const Fields kProduct{https(TESSABAND_SOFTINFO_HOST_PRODUCT), kDownload + "brelt_pub/p0/", "brelt", "info",
                      https(TESSABAND_INFO_HOST_PRODUCT)};

TEST(URLGeneratorTest, RowsByServerType) {
  const struct {
    std::string type;
    Fields fields;
    std::string softwareInfoUrl;
  } cases[] = {
      {"stub_local",
       {kStubLocal, kStubLocal, "ContextName", "KVRootDir_Info", kStubLocal},
       kStubLocal + "ContextName/software"},
      {"stub_dep",
       {kStubDep, kStubDep, "ContextName", "KVRootDir_Info", kStubDep},
       kStubDep + "ContextName/software"},
      {"test_env",
       {https(TESSABAND_SOFTINFO_HOST_TEST), kDownload + "brelt_pub/p2/", "brelt_p2", "info",
        https(TESSABAND_INFO_HOST_TEST)},
       https(TESSABAND_SOFTINFO_HOST_TEST) + "brelt_p2/software"},
      {"staging_env",
       {https(TESSABAND_SOFTINFO_HOST_STAGING), kDownload + "brelt_pub/p1/", "brelt_p1", "info",
        https(TESSABAND_INFO_HOST_STAGING)},
       https(TESSABAND_SOFTINFO_HOST_STAGING) + "brelt_p1/software"},
      {"product_env", kProduct, kProduct.softwareInfoUrl + "brelt/software"},
      {"Staging_env", kProduct, kProduct.softwareInfoUrl + "brelt/software"},
      {"STUB_LOCAL", kProduct, kProduct.softwareInfoUrl + "brelt/software"},
      {" test_env", kProduct, kProduct.softwareInfoUrl + "brelt/software"},
      {"stub_dep ", kProduct, kProduct.softwareInfoUrl + "brelt/software"},
      {"", kProduct, kProduct.softwareInfoUrl + "brelt/software"},
      {"production", kProduct, kProduct.softwareInfoUrl + "brelt/software"},
  };
  for (const auto& c : cases) {
    URLGenerator generator;
    generator.setServerType("stub_local");  // every field is replaced by the next type
    generator.setServerType(c.type);
    EXPECT_EQ(URLGeneratorInspector::of(generator), c.fields) << "'" << c.type << "'";
    EXPECT_EQ(generator.getSoftwareInfoUrl(), c.softwareInfoUrl) << "'" << c.type << "'";
  }
  URLGenerator fresh;
  EXPECT_EQ(URLGeneratorInspector::of(fresh), kProduct);
  EXPECT_EQ(fresh.getSoftwareInfoUrl(), kProduct.softwareInfoUrl + "brelt/software");
  EXPECT_EQ(URLGenerator::getDefaultServerType(), "product_env");
}

}  // namespace
}  // namespace tessaband::http_client
