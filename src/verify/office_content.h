#pragma once

// The Office archive inside an Office patch archive, the third level of nesting (package
// archive, patch archive, Office archive), read as it streams past. An offline install on the
// far side needs of it: setup.exe (the deployment tool) and config.xml at its top, and below
// Office/Data the source files of the version, edition and languages config.xml asks for.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "verify/check_line.h"
#include "verify/zip_directory.h"

namespace pelko::verify {

// What config.xml asks for.
struct OfficeConfig {
  // OfficeClientEdition of the Add element: "32" or "64".
  std::string Edition;
  // Version of the Add element: dotted numbers.
  std::string Version;
  // The ID of every Language of the Add element's products, lower-cased.
  std::vector<std::string> Languages;
};

// Reads config.xml as the configuration writer produces it: an optional XML declaration, then
// one Configuration element holding one Add (OfficeClientEdition, Version) whose Product
// elements hold Language elements; comments and white space between elements; attribute values
// with XML's entities. Errors name what is wrong ("no Add element", "Version \"x\" is not
// dotted numbers", ...).
Result<OfficeConfig> ReadOfficeConfig(std::string_view xml);

// What one Office archive held, kept once its reading is over.
struct OfficeFindings {
  // The number of entries, or why the archive is not whole.
  Result<std::size_t> Archive = 0;
  // setup.exe at the top: how often it is there and its size.
  int SetupCount = 0;
  std::uint64_t SetupSize = 0;
  // config.xml at the top: how often it is there and what it reads as.
  int ConfigCount = 0;
  Result<OfficeConfig> Config = Fail("not read");
  // Every file below Office/Data: its name from the archive's top, lower-cased with '/'
  // separators, and its size.
  std::map<std::string, std::uint64_t> DataFiles;
};

// Reads one Office archive fed in pieces against its directory, read from its tail before:
// each entry inflated (no further than its listed size) and CRC-checked, config.xml kept (it
// is small), setup.exe and the Office data only counted; memory does not grow with the size
// of the files.
class OfficeArchiveCheck {
 public:
  // `directory` must outlive the check.
  explicit OfficeArchiveCheck(const ZipDirectory& directory);
  ~OfficeArchiveCheck();
  OfficeArchiveCheck(const OfficeArchiveCheck&) = delete;
  OfficeArchiveCheck& operator=(const OfficeArchiveCheck&) = delete;

  // Feeds the archive's next bytes.
  void Feed(std::string_view bytes);
  // After the last byte.
  OfficeFindings Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The lines of the Office archive shown as `shown` ("<patch archive>/<name>"): the archive read
// whole; then, when it is, setup.exe, config.xml (its Version also against `latestVersion`, the
// metadata.json member, when given) and the Office data config.xml asks for.
std::vector<CheckLine> OfficeLines(const OfficeFindings& findings, std::string_view shown,
                                   const std::string* latestVersion);

}  // namespace pelko::verify
