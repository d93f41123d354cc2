// Linked into every Windows test program: a crash on any thread, even one that is ending, fails
// the program. Under Wine a crashed process can exit 0, which CTest would count as passed.

#include "io/platform.h"

namespace {

[[maybe_unused]] const bool kInstalled = [] {
  pelko::io::EndProcessOnCrash(3, "[ CRASHED  ] the test program ended on ");
  return true;
}();

}  // namespace
