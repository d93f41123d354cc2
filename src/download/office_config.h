#pragma once

// config.xml of an Office deployment package: what the deployment tool installs (edition,
// channel, version, product, language, left-out applications) and the fixed unattended settings.

#include <map>
#include <string>

#include "base/error.h"

namespace pelko {

// The values config.xml is made from, by key: OfficeClientEdition, Channel, Version, ProductID,
// LanguageID, ExcludeApps (comma-separated). A missing key counts as empty.
using OfficeConfigValues = std::map<std::string, std::string, std::less<>>;

// The bytes of config.xml for `values`: the XML declaration, four blanks of indentation per
// level, leaf elements as a start and an end tag on one line, every attribute written even when
// empty, characters XML does not allow and invalid UTF-8 as U+FFFD, no final line break.
std::string RenderOfficeConfig(const OfficeConfigValues& values);

// Writes RenderOfficeConfig(values) to `outputPath` (replaced whole, permissions 0644).
// Error: "failed to write output: <cause>".
Status GenerateOfficeConfig(const std::string& outputPath, const OfficeConfigValues& values);

}  // namespace pelko
