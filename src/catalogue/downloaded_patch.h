#pragma once

// What a successful download established about one catalogue record, carried to the steps
// after it (packing) so that none of them works the patch folder out again.

#include <cstdint>
#include <string>

namespace pelko {

// One record whose download succeeded, with where its files lie. Record is the flow's
// catalogue record: OSPatchDetail, ThirdPartyPatchDetail (an Office product included).
template <class Record>
struct DownloadedPatch {
  Record Patch;
  // The patch folder relative to the flow's download folder, parts joined by '/': "<ID>" for a
  // system patch, "<Signature>/<ID>/<LatestVersion>/<Architecture>/<Language>" for an
  // application patch. The patch's files in it are File and the metadata.json that names File;
  // packing takes nothing else from it.
  std::string Folder;
  // The name of the downloaded file in Folder: the installer, or an Office product's archive.
  std::string File;
  // That file's size in bytes.
  std::int64_t Size = 0;
};

}  // namespace pelko
