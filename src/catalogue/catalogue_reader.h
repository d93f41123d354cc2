#pragma once

// Reading the three catalogue files. A file holds one JSON object; keys are matched to
// fields exactly, else without regard to letter case; a repeated key keeps its last
// value; null or absent keys leave fields empty; unknown keys are ignored; a value of
// the wrong JSON type fails the whole read; whatever follows the first complete JSON
// value is not read.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "catalogue/records.h"

namespace pelko {

// Decides whether a read keeps one operating-system record; `key` is its map key.
using OSPatchKeep = std::function<bool(std::string_view key, const OSPatchDetail& record)>;

// Decides whether a read keeps one application record; `key` is its map key.
using AppPatchKeep = std::function<bool(std::string_view key, const ThirdPartyPatchDetail& record)>;

// Decides whether a read keeps one association, whichever of the three maps holds it.
using AssociationKeep = std::function<bool(std::string_view key, const PatchAssociationDetail& association)>;

// The parsing memory of catalogue reads, for reads that follow one another. A fresh
// process pays more for touching parser memory for the first time than for parsing in it,
// so a second file read with the same parser, into memory the first one already touched,
// costs less. Holds that memory (a few bytes per byte of the largest piece read, or of the
// largest file a whole-document read took) until destroyed.
class CatalogueParser {
 public:
  struct State;  // the parser itself, known to the decoder alone

  CatalogueParser();
  ~CatalogueParser();
  CatalogueParser(const CatalogueParser&) = delete;
  CatalogueParser& operator=(const CatalogueParser&) = delete;

  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Which maps a decode keeps. The others are still checked for type errors, then dropped.
// A read may call a keep-filter from two threads at once: it must only look.
struct CatalogueParts {
  bool System = false;         // "patch_system_aggregation"
  OSPatchKeep KeepSystem;      // with System: keeps only the records it accepts (all when empty)
  bool App = false;            // "patch_aggregations"
  AppPatchKeep KeepApp;        // with App: keeps only the records it accepts (all when empty)
  bool Associations = false;   // "patch_associations", "patch_associations_1.1", "patch_associations_1.2"
  AssociationKeep KeepAssociation;  // with Associations: keeps only those it accepts (all when empty)
  CatalogueParser* Parser = nullptr;  // parsing memory to reuse; a fresh parser when null
};

// Decodes the first JSON value of `json` as a catalogue. The error names the first fault
// and, for a wrong type, the key path where it was found.
Result<CatalogueFile> decodeCatalogue(std::string_view json, const CatalogueParts& parts);

// Reads patch_system_aggregation.json, keeping every entry's PatchSystemAggregation
// records that `keep` accepts (all when empty). Errors: "cannot open JSON file",
// "cannot parse JSON", each wrapping the cause.
Result<CatalogueFile> readSystemCatalogue(const std::filesystem::path& path,
                                                 const OSPatchKeep& keep = {});

// Reads patch_aggregation.json, keeping every entry's PatchAggregation records that `keep`
// accepts (all when empty), parsing with `parser` when given. Errors: "cannot open JSON
// file", "cannot parse JSON".
Result<CatalogueFile> readAppCatalogue(const std::filesystem::path& path, const AppPatchKeep& keep = {},
                                              CatalogueParser* parser = nullptr);

// Reads patch_associations.json, keeping the associations of every entry's three maps that
// `keep` accepts (all when empty), parsing with `parser` when given. Errors: "cannot open
// patch association JSON file", "cannot parse patch association JSON".
Result<CatalogueFile> readAssociationCatalogue(const std::filesystem::path& path,
                                                      const AssociationKeep& keep = {},
                                                      CatalogueParser* parser = nullptr);

}  // namespace pelko
