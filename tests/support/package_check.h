#pragma once

#include <filesystem>
#include <string>

namespace pelko::test {

// Reads every package under `packagesPath` (<stamp>/<name>.yml beside <name>.zip) with
// independent tools: PyYAML for the manifest, Python's zipfile for the archive, and
// `openssl dgst -sha256 -verify` with `publicKey` for the signature over the file less its
// last line. One line per manifest, in path order:
//   <stamp>/<name>.yml: <n> entries, digest ok|absent|mismatch, signature verified|ERROR|invalid,
//   members ok|<what differs>
// followed by "  <entry name>" for each entry. A manifest that is not as the format wants
// shows up as a line saying so.
std::string CheckPackages(const std::filesystem::path& packagesPath, const std::filesystem::path& publicKey);

}  // namespace pelko::test
