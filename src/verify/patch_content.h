#pragma once

// What a patch archive must hold for its patch to install on the far side: metadata.json at
// its top and the installer that metadata.json names beside it, with the size and the digests
// it lists, and nothing else; for an Office package (the installer is the Office archive) also
// what OfficeLines checks inside it. The entries are checked as they stream past, so
// installers of gigabytes are hashed, never held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "verify/check_line.h"
#include "verify/office_content.h"
#include "verify/zip_check.h"
#include "verify/zip_directory.h"

namespace pelko::verify {

// Takes the entries of one patch archive (as ZipStreamCheck inflates them) and, once the
// archive was read whole, gives one line per check.
class PatchContentCheck : public MemberSink {
 public:
  // `archiveName` is the patch archive's name in the package archive, as the lines show it;
  // `directory` is the patch archive's, read before, and must outlive the check.
  PatchContentCheck(std::string archiveName, const ZipDirectory& directory);
  ~PatchContentCheck() override;
  PatchContentCheck(const PatchContentCheck&) = delete;
  PatchContentCheck& operator=(const PatchContentCheck&) = delete;

  void Begin(const std::string& name, std::uint64_t size) override;
  void Data(std::string_view bytes) override;
  void End(const Status& integrity) override;

  // After the last entry, when metadata.json is of the Office form: the name of the Office
  // archive it names, the one entry besides metadata.json, and that archive's directory (read
  // from its tail, kept as it streamed past), for it to be read next (OfficeArchiveCheck) and
  // its findings handed to SetOffice.
  std::optional<std::string> OfficeArchive() const;
  Result<ZipDirectory> OfficeDirectory() const;
  void SetOffice(OfficeFindings findings);

  // After the last entry: the entries metadata.json does not name, "installer
  // <archive>/<name>: ..." (or why metadata.json cannot say which installer), then the Office
  // lines when metadata.json is of the Office form.
  std::vector<CheckLine> Lines() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelko::verify
