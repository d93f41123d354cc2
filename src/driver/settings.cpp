/*
 * Builds the run's settings from environment variables, with build-time defaults for the four
 * service addresses. Lookups go through the `env` function, so a caller can supply values without
 * touching the process environment.
 */
#include "driver/settings.h"

#include <cstdlib>

namespace pelko {
namespace {

#ifndef PELKO_DEFAULT_RESOURCE_STORE_URL
// Used only when the build defines no address; the setting then stays empty unless the environment
// gives one, and RequireSetting reports it.
#define PELKO_DEFAULT_RESOURCE_STORE_URL ""
#endif
#ifndef PELKO_DEFAULT_PACKAGE_STORE_URL
#define PELKO_DEFAULT_PACKAGE_STORE_URL ""
#endif
#ifndef PELKO_DEFAULT_OFFICE_CDN_URL
#define PELKO_DEFAULT_OFFICE_CDN_URL ""
#endif
#ifndef PELKO_DEFAULT_OFFICE_FILELIST_URL
#define PELKO_DEFAULT_OFFICE_FILELIST_URL ""
#endif

std::string Resolve(const EnvLookup& env, const char* name, std::string fallback) {
  std::string value = env(name).value_or(std::move(fallback));
  // Addresses are joined with paths that start with "/", so one form is kept.
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  // Building a std::string from a null pointer is undefined, so unset is handled first.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Settings LoadSettings(const EnvLookup& env) {
  return Settings{
      .resourceStoreUrl = Resolve(env, "PELKO_RESOURCE_STORE_URL", PELKO_DEFAULT_RESOURCE_STORE_URL),
      .packageStoreUrl = Resolve(env, "PELKO_PACKAGE_STORE_URL", PELKO_DEFAULT_PACKAGE_STORE_URL),
      .officeCdnUrl = Resolve(env, "PELKO_OFFICE_CDN_URL", PELKO_DEFAULT_OFFICE_CDN_URL),
      .officeFilelistUrl = Resolve(env, "PELKO_OFFICE_FILELIST_URL", PELKO_DEFAULT_OFFICE_FILELIST_URL),
      // Operators behind inspecting proxies point these at their own trust anchors.
      .caFile = env("SSL_CERT_FILE").value_or(""),
      .caDir = env("SSL_CERT_DIR").value_or(""),
      .downloadToken = env("PATCH_DOWNLOAD_TOKEN").value_or(""),
  };
}

// Checked where an address is needed, so LoadSettings itself does not fail on a missing one.
Result<std::string> RequireSetting(const std::string& value, std::string_view variableName) {
  if (value.empty()) {
    return Fail("the address is not set: set the environment variable {} (scheme and host, for example https://host.example)",
                variableName);
  }
  return value;
}

}  // namespace pelko
