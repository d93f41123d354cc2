#pragma once

// Manifest signatures: RSASSA-PKCS1-v1_5 over SHA-256 with the operator's RSA private key.

#include <string>
#include <string_view>

#include "utils/error.h"

namespace pelko::utils {

// Signs `content` with the RSA private key of the first PEM block of `privateKeyData`
// ("RSA PRIVATE KEY" as PKCS #1, "PRIVATE KEY" as PKCS #8) and returns the signature in
// standard Base64 with padding. Deterministic. Never logs; the key text appears in no error.
Result<std::string> SignContent(std::string_view privateKeyData, std::string_view content);

}  // namespace pelko::utils
