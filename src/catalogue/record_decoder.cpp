/*
 * Finds where a catalogue's first JSON value starts and ends, so that DecodeDocument can retry
 * without trailing text when decoding the whole fails.
 */
#include "catalogue/record_decoder.h"

namespace pelko {

// Constructor and destructor stand here because unique_ptr needs State complete, and
// record_decoder.h defines it.
CatalogueParser::CatalogueParser() : state_(std::make_unique<State>()) {}
CatalogueParser::~CatalogueParser() = default;

}  // namespace pelko

namespace pelko::decoding {

// Brackets are only counted; the parse that follows judges them.
std::size_t FirstValueEnd(std::string_view text, std::size_t start) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // For {"a":[1]} from 0, depth runs 1, 2, 1, 0 and the result is 9.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

Result<std::size_t> TopLevelObjectStart(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && json::IsJsonSpace(text[start])) ++start;
  if (start == text.size()) return Fail("no JSON value found");
  if (text[start] != '{') {
    const char first = text[start];
    // A character that can start no JSON value gets the message without a kind.
    if (std::string_view("[\"tfn-0123456789").find(first) == std::string_view::npos) {
      return Fail("the top-level value is not an object");
    }
    return Fail("the top-level value is not an object but {}", json::KindOf(first));
  }
  return start;
}

}  // namespace pelko::decoding
