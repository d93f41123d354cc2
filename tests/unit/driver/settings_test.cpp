#include "driver/settings.h"

#include <map>

#include <gtest/gtest.h>

namespace pelko {
namespace {

TEST(SettingsTest, EnvironmentOverridesAndTrailingSlashesGo) {
  std::map<std::string, std::string> env = {
      {"PELKO_RESOURCE_STORE_URL", "https://resources.example/"},
      {"PELKO_PACKAGE_STORE_URL", "http://127.0.0.1:9000/bucket//"},
      {"PELKO_OFFICE_CDN_URL", "https://cdn.example"},
      {"SSL_CERT_FILE", "/etc/pki/bundle.pem"},
      // A token is not an address: a trailing slash is part of it.
      {"PATCH_DOWNLOAD_TOKEN", "aaa.bbb.ccc/"},
  };
  auto settings = LoadSettings([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(settings.resourceStoreUrl, "https://resources.example");
  EXPECT_EQ(settings.packageStoreUrl, "http://127.0.0.1:9000/bucket");
  EXPECT_EQ(settings.officeCdnUrl, "https://cdn.example");
  // Built without a default, an unset variable leaves the address empty.
  EXPECT_EQ(settings.officeFilelistUrl, "");
  // Trust anchors are paths: taken as they are, and empty when unset.
  EXPECT_EQ(settings.caFile, "/etc/pki/bundle.pem");
  EXPECT_EQ(settings.caDir, "");
  EXPECT_EQ(settings.downloadToken, "aaa.bbb.ccc/");
}

TEST(SettingsTest, AnUnsetAddressNamesItsVariable) {
  auto missing = RequireSetting("", "PELKO_RESOURCE_STORE_URL");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("PELKO_RESOURCE_STORE_URL"), std::string::npos);
  EXPECT_EQ(RequireSetting("http://x", "PELKO_RESOURCE_STORE_URL").value(), "http://x");
}

}  // namespace
}  // namespace pelko
