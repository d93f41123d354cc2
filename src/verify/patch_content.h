#pragma once

// What a patch archive must hold for its patch to install on the far side: metadata.json at
// its top, and the installer that metadata.json names, also at the top, with the size and the
// digests it lists; for an Office package (the installer is the Office archive) also what
// OfficeLines checks inside it. The entries are checked as they stream past, so installers of
// gigabytes are hashed, never held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "verify/check_line.h"
#include "verify/zip_check.h"

namespace pelko::verify {

// Takes the entries of one patch archive (as ZipStreamCheck inflates them) and, once the
// archive was read whole, gives one line per check.
class PatchContentCheck : public MemberSink {
 public:
  // `archiveName` is the patch archive's name in the package archive, as the lines show it.
  explicit PatchContentCheck(std::string archiveName);
  ~PatchContentCheck() override;
  PatchContentCheck(const PatchContentCheck&) = delete;
  PatchContentCheck& operator=(const PatchContentCheck&) = delete;

  void Begin(const std::string& name, std::uint64_t size) override;
  void Data(std::string_view bytes) override;
  void End(const Status& integrity) override;

  // After the last entry: "installer <archive>/<name>: ..." (or why metadata.json cannot say
  // which installer), then the Office lines when metadata.json is of the Office form.
  std::vector<CheckLine> Lines() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelko::verify
