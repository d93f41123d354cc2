#include "download/installer_name.h"

#include "io/resumable_file.h"
#include "text/ascii.h"

namespace pelko {

Status checkInstallerName(std::string_view name) {
  if (auto usable = io::CheckResumableName(name); !usable) return usable;
  // The tool writes its own metadata.json beside the installer; one must not replace the other.
  if (text::EqualsIgnoreCase(name, "metadata.json")) return Fail("name \"{}\" is reserved", name);
  return {};
}

}  // namespace pelko
