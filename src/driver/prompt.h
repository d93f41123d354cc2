#pragma once

#include <istream>

namespace pelko {

// Whether the prompt waits for the operator or answers itself (--yes).
enum class AssumeYes { No, Yes };

// Asks the operator to confirm the downloads and reads one answer line from `input`.
// True for an empty answer or exactly "y"; an unreadable or over-long line counts as empty.
// With AssumeYes::Yes the prompt is written with its answer and `input` is not read.
bool confirmDownload(std::istream& input, AssumeYes assumeYes = AssumeYes::No);

}  // namespace pelko
