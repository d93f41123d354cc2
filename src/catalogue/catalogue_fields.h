#pragma once

// The catalogue file's records decoded from JSON text, as the file readers use it.

#include <cstddef>
#include <functional>

#include "base/error.h"
#include "catalogue/catalogue_reader.h"
#include "catalogue/records.h"

namespace pelko {

// Copies `length` bytes of a text from `offset` into `out`; false when it cannot.
using CopyText = std::function<bool(std::size_t offset, std::size_t length, char* out)>;

// Decodes the first JSON value of the `length` bytes at `data` as a catalogue, keeping the
// maps `parts` asks for; the allocation at `data` holds `capacity` bytes, at least
// SIMDJSON_PADDING more than `length`. The error names the first fault and where it was found.
// `copy`, when given, copies bytes of the text into the reader's buffers (see
// io::MappedFile::CopyOut).
Result<CatalogueFile> decodeCatalogueText(const char* data, std::size_t length, std::size_t capacity,
                                                 const CatalogueParts& parts, const CopyText& copy = {});

}  // namespace pelko
