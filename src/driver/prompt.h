#pragma once

#include <istream>

namespace pelko {

// Asks the operator to confirm the downloads and reads one answer line from `input`.
// True for an empty answer or exactly "y"; an unreadable or over-long line counts as empty.
bool confirmDownload(std::istream& input);

}  // namespace pelko
