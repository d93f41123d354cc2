#pragma once

// Reading a catalogue a window at a time. simdjson indexes a whole document before it reads
// any of it, and on a catalogue of hundreds of megabytes first touching that index costs more
// than the reading itself; a window of about a megabyte keeps the index small and in memory
// touched already. The large record maps are cut between two of their members and each piece
// is read as an object of its own, the rest of the file (its frame and the entries' small
// members) by a strict scan of our own. A cut is only guessed from the bytes around it, but a
// wrong guess cannot pass: the piece before it then does not read as a complete object. Two
// threads read pieces side by side; the keep-filters of the read's parts are called from both.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/catalogue_fields.h"
#include "catalogue/record_decoder.h"

namespace pelko::decoding {

// The keys a piece read on its own refused, in order: merged after the pieces before it,
// they remove those pieces' members of the same keys. Most records of a catalogue are
// refused, so the keys share one string instead of an allocation each.
class RefusedKeys {
 public:
  void Add(std::string_view key) {
    spans_.emplace_back(text_.size(), key.size());
    text_.append(key);
  }
  void Clear() {
    text_.clear();
    spans_.clear();
  }
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& [at, size] : spans_) visit(std::string_view(text_).substr(at, size));
  }

 private:
  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// One record map of a catalogue entry, as the windowed read fills it (catalogue_fields.cpp).
struct EntryMap {
  std::string_view key;
  // Adds the members of `object` to the entry's map, keeping what the read's parts ask for;
  // every refused key is noted in `refused` when given.
  bool (*readMembers)(Decoder&, od::object& object, TarvinEntryPatchSystem& entry, RefusedKeys* refused);
  // Moves the map from `from` into `to`.
  void (*move)(TarvinEntryPatchSystem& from, TarvinEntryPatchSystem& to);
  // Adds the map of `from`, read from a later piece than that of `to`, to the map of `to`
  // as if both had been read in one, and empties it.
  void (*merge)(TarvinEntryPatchSystem& from, TarvinEntryPatchSystem& to, const RefusedKeys& refused);
};

std::span<const EntryMap> EntryMaps();

// Read the members of the top-level object and of an entry object, as reading the whole
// document does.
bool ReadFileFields(Decoder& decoder, od::object& object, CatalogueFile& file);
bool ReadEntryFields(Decoder& decoder, od::object& object, TarvinEntryPatchSystem& entry);

// The whole-document read: the first JSON value of the `length` bytes at `data`, padded up to
// `capacity`, decoded as a catalogue.
Result<CatalogueFile> DecodeWholeCatalogue(const char* data, std::size_t length, std::size_t capacity,
                                                  const CatalogueParts& parts);

inline constexpr std::size_t kWindowBytes = std::size_t{1} << 20;


// Decodes the first JSON value of `text` as reading the whole document with
// DecodeDocument<CatalogueFile> does, the record maps a piece of about `windowBytes` at a
// time. Empty when the text holds a fault or a shape this read leaves to the whole-document
// read (a special key in another letter case or twice in one object); that
// read then gives the result, and words the fault.
// The pieces are copied out of the text with `copy` when given, else straight from `text`.
std::optional<CatalogueFile> DecodeCatalogueInWindows(std::string_view text, const CatalogueParts& parts,
                                                      const CopyText& copy = {},
                                                      std::size_t windowBytes = kWindowBytes);

}  // namespace pelko::decoding
