#pragma once

// Reads package manifests back: exactly the YAML the manifest writer produces, no more.
//
// The subset, line by line (after every CRLF pair is made LF, as the signer does):
//   - UTF-8, every line ended by LF; no byte-order mark, document marker, comment, tab,
//     blank line or trailing blank.
//   - Top level, at column 1: "key: value", or "key:" alone with a list under it.
//   - A list item starts with "    - key: value" (hyphen at column 5) and goes on with
//     "      key: value" lines (column 7); items hold scalars only.
//   - A value is an integer (optional minus sign, decimal digits, 64-bit), a double-quoted
//     text on one line (the YAML escapes, \x \u \U included), or a plain text taken as
//     written (the top-level hash_sha256 and signature).
//   - Keys are those of the manifest records; an unknown or repeated key, a value of the
//     wrong kind, or an entry without size, hash_sha256 or name is refused with the line
//     number. Key order is not checked: the signature covers the bytes anyway.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "packaging/manifest.h"

namespace pelko::verify {

// A manifest file cut where the signer joined it: the signed bytes and the last line.
struct SignedParts {
  // Every byte before the last line, CRLF pairs made LF: what the signature covers.
  std::string Canonical;
  // The value of the last line when that line is the top-level "signature: ..." key (quotes
  // removed); nullopt when the last line is anything else.
  std::optional<std::string> Signature;
};

// `bytes` with every carriage-return-line-feed pair replaced by a line feed.
std::string NormalizeLineEnds(std::string_view bytes);

// Splits a whole manifest file (any line ends) into its signed bytes and signature.
SignedParts SplitSignature(std::string_view fileBytes);

// Parses a manifest file (LF line ends, see NormalizeLineEnds) of the subset above.
// Errors: "line N: <what is wrong>".
Result<Manifest> ParseManifest(std::string_view text);

}  // namespace pelko::verify
