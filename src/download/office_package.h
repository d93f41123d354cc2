#pragma once

// Offline deployment packages for Office click-to-run records: the deployment tool, a generated
// config.xml and the Office source files the file-list service names, in one archive per
// product, channel and version, with an Office-form metadata.json beside it.

#include <chrono>
#include <string>
#include <string_view>

#include "catalogue/records.h"
#include "download/folder_claims.h"
#include "download/office_config.h"
#include "download/office_filelist.h"
#include "download/scheduler.h"
#include "io/clock.h"
#include "net/http.h"

namespace pelko {

// Where an Office package comes from, and the seams it reads.
struct OfficeSources {
  // Fetches setup.exe and the Office files; its time limit is the download time limit.
  net::HttpClient& client;
  // Base address (scheme and host) of the content delivery network that serves setup.exe.
  std::string cdnUrl;
  // Base address (scheme and host) of the file-list service.
  std::string fileListUrl;
  // The time of metadata.json's last_updated and of the fetch duration.
  io::Clock clock = io::SystemClock();
  // Time limit of the file-list request, which the download time limit does not cover.
  std::chrono::nanoseconds fileListTimeout = kOfficeFileListTimeout;
};

// `language`: Language trimmed and in lower case; "en-us" when that is empty or "n/a".
std::string officeLanguage(std::string_view language);

// `architecture`: Architecture trimmed and in lower case, "32-bit" as "86" and "64-bit" as "64".
std::string officeArchitecture(std::string_view architecture);

// The client edition of config.xml: "32" for architecture "86", otherwise the architecture.
std::string officeClientEdition(std::string_view architecture);

// The six values config.xml is generated from.
OfficeConfigValues officeConfigValues(const ThirdPartyPatchDetail& patch);

// "<product name, blanks as _>_<channel>_<version>.zip", all in lower case.
std::string officeZipName(const ThirdPartyPatchDetail& patch);

// The application flow's download function for Office records: builds the package in the
// record's folder (appPatchFolder, checked and claimed by the caller). A package whose
// metadata.json matches the record and whose archive is present with the recorded size is not
// built again. When setup.exe or an Office file cannot be fetched the record fails, nothing is
// packed, and the working folder stays for the next run; so it does when the file list names no
// file (empty or null) or none that can be stored.
DownloadOutcome downloadOfficePackage(const PatchFolder& folder, const ThirdPartyPatchDetail& patch,
                                      const OfficeSources& sources);

}  // namespace pelko
