#pragma once

// The package manifest: its records and their byte-exact YAML form. The signature covers
// these bytes, so the form is written by hand rather than left to a general emitter.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelko {

// A text that is always rendered in double-quoted style.
struct QuotedText {
  std::string Value;
  bool operator==(const QuotedText&) const = default;
};

// Turns a text into a quoted-text value.
QuotedText makeNode(std::string_view text);

// One system patch archive in a manifest.
struct OSPatchEntry {
  std::int64_t Size = 0;
  QuotedText HashSHA256;
  QuotedText Name;
  QuotedText Location;
  std::int64_t KBID = 0;
  QuotedText AnalogID;
  std::int64_t ReleaseDate = 0;
  QuotedText Title;
  QuotedText Tag;
};

// One application patch archive in a manifest; Signature is the product signature number,
// left out of the YAML when 0.
struct AppPatchEntry {
  std::int64_t Size = 0;
  QuotedText HashSHA256;
  QuotedText Name;
  QuotedText Location;
  std::int64_t Signature = 0;
  std::int64_t AnalogID = 0;
  std::int64_t ReleaseDate = 0;
  QuotedText Title;
  QuotedText ProductName;
  QuotedText Version;
  QuotedText Architecture;
  QuotedText Language;
};

// One package's manifest. Empty lists and empty texts leave no line.
struct Manifest {
  std::int64_t SchemaVersion = 1;
  std::vector<OSPatchEntry> WindowsOSInstaller;
  std::vector<AppPatchEntry> WindowsAppInstaller;
  // SHA-256 of the package archive.
  std::string SHA256;
  // Base64 signature of the canonical form, or "ERROR".
  std::string Signature;
};

// A packed patch between its archive being written and its package being made.
struct PatchZip {
  std::string Path;
  std::string Name;
  std::int64_t Size = 0;
  OSPatchEntry OSYmlEntry;
  AppPatchEntry AppYmlEntry;
};

// The YAML bytes of `manifest`: keys in record order, lists indented by four, LF line ends.
Result<std::string> renderManifest(const Manifest& manifest);

// The signed bytes of `unsignedBytes`, the rendering of a manifest without Signature: CRLF
// pairs made LF.
std::string canonicalForm(std::string_view unsignedBytes);

// The rendering of the manifest whose rendering without Signature is `unsignedBytes`, once
// `signature` is set: the signature line is the last one, and an empty signature writes none.
std::string appendSignatureLine(std::string unsignedBytes, std::string_view signature);

// `text` in YAML double quotes with every character a reader could trip on escaped; bytes
// that are not UTF-8 become U+FFFD.
std::string quoteYaml(std::string_view text);

// `text` as a plain scalar when a YAML 1.1 or 1.2 reader reads it back as that same string,
// else quoted by quoteYaml.
std::string plainOrQuotedYaml(std::string_view text);

}  // namespace pelko
