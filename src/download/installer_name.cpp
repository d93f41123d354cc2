#include "download/installer_name.h"

#include "utils/ascii.h"
#include "utils/resumable_file.h"

namespace pelko {

utils::Status checkInstallerName(std::string_view name) {
  if (auto usable = utils::CheckResumableName(name); !usable) return usable;
  // The tool writes its own metadata.json beside the installer; one must not replace the other.
  if (utils::EqualsIgnoreCase(name, "metadata.json")) return utils::Fail("name \"{}\" is reserved", name);
  return {};
}

}  // namespace pelko
