#pragma once

// How a run ends: its exit codes, and the values by which a step of the run stops it early.

#include <expected>
#include <variant>

#include "base/error.h"

namespace pelko {

// Interrupted: the operator stopped the run (Ctrl-C); running it again continues it.
enum class ExitCode { Ok = 0, Failure = 1, Usage = 2, Interrupted = 130 };

// The run ends before its summary for a normal reason (nothing to do, the operator declined);
// the step that ended it has written why. Exit code 0.
struct EndedEarly {};

// The operator interrupted the run; what it finished stays, what it had under way is kept or
// removed so the next run continues. Exit code 130, after the driver's line saying so.
struct Interrupted {};

// Why a step stops the run: normally, interrupted, or failing with the Fault whose text is the
// run's one error line (exit code 1), which only the driver writes.
using RunStop = std::variant<EndedEarly, Interrupted, Fault>;

// What a step of the run hands on, or why the run stops there. A Result's error converts.
template <class T = void>
using Step = std::expected<T, RunStop>;

}  // namespace pelko
