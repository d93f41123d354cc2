#pragma once

// The rule every installer's file name meets, whichever flow names it and wherever the name
// came from (a link, a Content-Disposition header, a redirect's final address).

#include <string_view>

#include "base/error.h"

namespace pelko {

// Succeeds when `name` can stand as an installer beside its metadata.json on every platform:
// a name a resumable download can keep its state for (io::CheckResumableName: one plain name
// Windows can store, not a name the tool keeps its own temporaries under, with room for their
// suffix), and not "metadata.json" in any letter case. The error says which rule failed.
Status checkInstallerName(std::string_view name);

}  // namespace pelko
