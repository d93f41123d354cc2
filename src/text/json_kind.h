#pragma once

// Names of JSON value kinds for decode errors ("… is not a string: found array").

#include <string_view>

#include <simdjson.h>

namespace pelko::text {

// "array", "object", "number", "string", "boolean" or "null".
inline std::string_view JsonKindName(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return "number";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "boolean";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

}  // namespace pelko::text
