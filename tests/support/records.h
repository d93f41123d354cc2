#pragma once

// Catalogue records built in code, for tests that download them without a catalogue.

#include <string>

#include "catalogue/records.h"

namespace pelko::test {

// A system patch record with the fields its download reads: the folder (`id`), the installer's
// link and the SHA-1 it is checked against; the rest fixed.
inline OSPatchDetail SystemRecord(const std::string& id, const std::string& link, const std::string& sha1) {
  OSPatchDetail p;
  p.ID = id;
  p.KBID = 5034441;
  p.Tag = "security";
  p.ReleaseDate = "01/02/2024";
  p.DownloadLink.Link = link;
  p.DownloadLink.SHA1 = sha1;
  return p;
}

}  // namespace pelko::test
