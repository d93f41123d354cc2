#pragma once

// Contents for download tests and their digests.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelko::test {

// `size` bytes that differ all along, so a piece joined at the wrong place shows in a digest;
// another `salt` gives other bytes.
std::string NumberedBytes(std::size_t size, unsigned salt);

// Lower-case hexadecimal digests of `content`.
std::string Sha1Of(std::string_view content);
std::string Sha256Of(std::string_view content);

}  // namespace pelko::test
