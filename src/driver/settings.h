#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko {

// What the process environment configures: the base addresses of the remote services (build-time
// defaults, overridden by the environment) and the trust anchors for TLS.
struct Settings {
  std::string resourceStoreUrl;   // PELKO_RESOURCE_STORE_URL: scheme and host of the daily resource store
  std::string packageStoreUrl;    // PELKO_PACKAGE_STORE_URL: scheme, host and bucket of the object store
  std::string officeCdnUrl;       // PELKO_OFFICE_CDN_URL
  std::string officeFilelistUrl;  // PELKO_OFFICE_FILELIST_URL
  std::string caFile;             // SSL_CERT_FILE: a PEM bundle; empty for the TLS library's default
  std::string caDir;              // SSL_CERT_DIR: a folder of hashed certificates; empty for the default
  // PATCH_DOWNLOAD_TOKEN: the access token application download links ask for; empty when unset.
  // A secret: it travels only inside requests and is never logged.
  std::string downloadToken;
};

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// The defaults with every variable that `env` sets applied; trailing slashes removed from addresses.
Settings LoadSettings(const EnvLookup& env = ProcessEnv);

// `value`, or an error naming `variableName` when it is empty.
Result<std::string> RequireSetting(const std::string& value, std::string_view variableName);

}  // namespace pelko
