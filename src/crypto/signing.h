#pragma once

// Signatures: RSASSA-PKCS1-v1_5 over SHA-256 with an RSA private key.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelko::crypto {

// Signs `content` with the RSA private key of the first PEM block of `privateKeyData`
// ("RSA PRIVATE KEY" as PKCS #1, "PRIVATE KEY" as PKCS #8) and returns the signature in
// standard Base64 with padding. Deterministic. Never logs; the key text appears in no error.
Result<std::string> SignContent(std::string_view privateKeyData, std::string_view content);

// The text of the key file at `path`, at most 1 MiB. Errors: "cannot read signing key <path>:
// <system text>", "signing key <path> is larger than 1 MiB". The caller wipes the text after use.
Result<std::string> ReadSigningKeyText(const std::filesystem::path& path);

// Overwrites `text` (a key's) before its memory is given back, and empties it.
void WipeSecret(std::string& text);

// Reads the PEM file at `path` once and checks that its key can sign (a trial signature);
// returns the key's size in bits. Errors: "cannot read signing key <path>: <system text>",
// "signing key <path> is larger than 1 MiB", and the texts of SignContent for the key itself.
Result<int> CheckSigningKey(const std::filesystem::path& path);

}  // namespace pelko::crypto
