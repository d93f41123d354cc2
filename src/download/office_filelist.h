#pragma once

// The Office file-list service: which source files make up one Office product's channel,
// version, architecture and language, and where each is fetched from.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace pelko {

// One file of the list.
struct OfficeMetaFile {
  std::string Url;           // full address of the file
  std::string Name;          // file name it is stored under
  std::string RelativePath;  // its folder inside the package, pieces separated by backslashes
  std::string HashLocation;
  std::string HashAlgorithm;
  std::string Lcid;
};

// The service's answer; only Files is used, the other members are read for their types.
struct OfficeMetaData {
  std::string Channel;
  std::string Version;
  std::string Architecture;
  std::string Lcids;
  std::string BaseUrl;
  std::vector<OfficeMetaFile> Files;
};

// The file-list request's own time limit: the download time limit is for installers, and a list
// that does not come within a minute is not coming.
inline constexpr std::chrono::seconds kOfficeFileListTimeout{60};

// `value` as a query value: every byte other than ASCII letters, digits and "-._~" as %XX, so
// ordinary values (Current, 16.0.17928.20114, en-us, x64) pass unchanged.
std::string encodeQueryValue(std::string_view value);

// `baseUrl` (scheme and host; one trailing slash tolerated) followed by `pathAndQuery`, which
// starts with "/".
std::string officeServiceUrl(std::string_view baseUrl, std::string_view pathAndQuery);

// The file-list address: `serviceUrl` + "/api/filelist?Channel=<channel>&Arch=x<architecture>
// &version=<version>&lid=<language>", each value through encodeQueryValue.
std::string officeFileListUrl(std::string_view serviceUrl, std::string_view channel, std::string_view architecture,
                              std::string_view version, std::string_view language);

// Decodes a file-list body: white space at both ends and then a UTF-8 byte-order mark are
// removed, member names match without regard to ASCII case, unknown members are ignored, null
// leaves a member empty, and a member of another JSON type fails the whole decode.
Result<OfficeMetaData> decodeOfficeFileList(std::string_view body);

// GETs `url` with `client` and decodes the whole body. Errors: "failed to get metadata from
// <url>: <cause>", "unexpected status code <code> from <url>", "failed to read metadata response:
// <cause>", "failed to parse metadata JSON: <cause>".
Result<OfficeMetaData> fetchOfficeFileList(net::HttpClient& client, const std::string& url);

}  // namespace pelko
