#pragma once

// One line of the verifier's report, shared by the modules that check parts of a package.

#include <string>

namespace pelko::verify {

// How one check came out. Unsigned: the manifest says signing failed ("ERROR").
enum class Outcome { Ok, Failed, Unsigned };

// One check and its one line of text (without the outcome word).
struct CheckLine {
  Outcome outcome;
  std::string text;
};

}  // namespace pelko::verify
