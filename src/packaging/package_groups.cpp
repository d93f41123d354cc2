/*
 * Gathers patch archives by size into groups and turns each group into one zip with a YAML
 * manifest beside it. makePackages joins the two halves: groupPatchZips decides what goes together
 * and calls back into one PackageMaker, which does the file work and collects the results. The
 * bool that comes back steers the grouping: true empties the group, false keeps it for the next
 * offer. Within a package the order is fixed, since the manifest holds the archive's digest and
 * the signature covers the rendered manifest: zip, digest, render, sign, write.
 */
#include "packaging/package_groups.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "archive/zip_writer.h"
#include "console/logger.h"
#include "crypto/digest.h"
#include "crypto/signing.h"
#include "io/atomic_file.h"
#include "io/clock.h"
#include "io/interrupt.h"
#include "io/platform.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

struct FlowNames {
  const char* ArchivePrefix;
};

FlowNames NamesOf(PackageFlow flow) {
  return flow == PackageFlow::System ? FlowNames{"os_patches_package"} : FlowNames{"app_patches_package"};
}

// Holds what stays the same over the packages of one makePackages call, plus the running number
// and the results that Make adds to.
class PackageMaker {
 public:
  PackageMaker(const fs::path& packagesPath, PackageFlow flow, const fs::path& signingKeyPath,
               const PackingClock& clock)
      : packagesPath_(packagesPath), flow_(flow), signingKeyPath_(signingKeyPath), clock_(clock) {}

  // Makes package number index_ of `group`; false when its archive could not be written.
  bool Make(const std::vector<PatchZip>& group) {
    std::vector<fs::path> paths;
    Manifest manifest;
    manifest.SchemaVersion = 1;
    for (const auto& zip : group) {
      console::Debug("Including patch in group {}: {} (size: {:.2f} MB)", index_, zip.Name,
                   static_cast<double>(zip.Size) / 1048576.0);
      paths.emplace_back(zip.Path);
      if (flow_ == PackageFlow::System) {
        manifest.WindowsOSInstaller.push_back(zip.OSYmlEntry);
      } else {
        manifest.WindowsAppInstaller.push_back(zip.AppYmlEntry);
      }
    }

    // Taken once per package, so folder, archive and manifest carry the same stamp. Package 1 of
    // the system flow at 19700102T010101Z becomes os_patches_package_1_19700102T010101Z.zip.
    std::string stamp = packageStamp(clock_ ? clock_() : io::SystemClock()());
    std::string baseName = fmt::format("{}_{}_{}", NamesOf(flow_).ArchivePrefix, index_, stamp);
    fs::path packageDir = packagesPath_ / stamp;
    fs::path archivePath = packageDir / (baseName + ".zip");
    fs::path manifestPath = packageDir / (baseName + ".yml");

    if (auto made = io::CreateDirectories(packageDir, 0755); !made) {
      console::Error("Error creating package directory: {}\n", made.error());
    }
    std::string digest;
    if (auto zipped = archive::ZipFiles(paths, archivePath, &digest); !zipped) {
      if (io::InterruptRequested()) {
        // The package folder was made for this archive alone; a later one is at a new stamp.
        std::error_code ec;
        // fs::remove deletes a directory only when it is empty, so files of an earlier package
        // made in the same second, and thus in the same folder, stay. The error goes to ec and is
        // ignored.
        fs::remove(packageDir, ec);
        return false;
      }
      console::Error("Error zipping group {}: {}\n", index_, zipped.error());
      return false;
    }
    console::Info("Created group zip: {}\n", archivePath.string());
    PackageMade made{.Archive = archivePath.string(), .Manifest = {}, .Size = 0, .SHA256 = {}, .Signed = false};
    std::error_code sizeError;
    made.Size = static_cast<std::int64_t>(fs::file_size(archivePath, sizeError));

    // Hashes the finished archive if zipping gave no digest. If that fails too, the package still
    // goes on, and its manifest has no top-level hash_sha256 line.
    if (digest.empty()) {
      auto hashed = crypto::GenerateSHA256(archivePath);
      if (hashed) {
        digest = *hashed;
      } else {
        console::Error("Error generating SHA256 for {}: {}\n", archivePath.string(), hashed.error());
      }
    }
    if (!digest.empty()) console::Info("SHA256 for {}: {}\n", archivePath.string(), digest);
    manifest.SHA256 = digest;
    made.SHA256 = digest;

    // Rendered once: the signature covers these bytes, and the file is these bytes and its
    // signature line.
    auto rendered = renderManifest(manifest);
    std::string canonical;
    if (rendered) {
      canonical = canonicalForm(*rendered);
    } else {
      console::Error("Failed to marshal manifest: {}\n", rendered.error());
    }

    // Read anew for every manifest. Without a readable key file of at most 1 MiB the text
    // signs like one without a key block: the manifest says so.
    std::string key = crypto::ReadSigningKeyText(signingKeyPath_).value_or(std::string());
    auto signature = crypto::SignContent(key, canonical);
    // Wiped before the result is looked at, so this happens whether signing worked or not.
    crypto::WipeSecret(key);
    std::string signatureText = "ERROR";
    if (signature) {
      made.Signed = true;
      signatureText = std::move(*signature);
    } else {
      console::Error("Error signing YAML: {}\n", signature.error());
    }

    if (!rendered) {
      console::Error("Failed to marshal final manifest: {}\n", rendered.error());
    } else if (auto written = io::WriteFileAtomic(manifestPath, appendSignatureLine(*rendered, signatureText));
               !written) {
      console::Error("Error writing group YML file: {}\n", written.error());
    } else {
      console::Info("Wrote group YML file: {}\n", manifestPath.string());
      made.Manifest = manifestPath.string();
    }
    // Counts up only once the archive exists; a failed Make leaves its number to the next try. A
    // package without a manifest also gets here and returns true, because false would offer the
    // same archives for a second package.
    ++index_;
    made_.push_back(std::move(made));
    return true;
  }

  std::vector<PackageMade> TakeMade() { return std::move(made_); }

 private:
  fs::path packagesPath_;
  PackageFlow flow_;
  fs::path signingKeyPath_;
  // A reference, so the clock passed in must outlive the maker.
  const PackingClock& clock_;
  int index_ = 1;
  std::vector<PackageMade> made_;
};

}  // namespace

void groupPatchZips(const std::vector<PatchZip>& allPatchZips,
                    const std::function<bool(const std::vector<PatchZip>&)>& makePackage) {
  std::vector<PatchZip> sorted = allPatchZips;
  // Stable, so that archives of equal size keep the order in which they were packed.
  std::stable_sort(sorted.begin(), sorted.end(), [](const PatchZip& a, const PatchZip& b) { return a.Size < b.Size; });
  std::vector<PatchZip> group;
  std::int64_t groupSize = 0;
  auto flush = [&] {
    if (group.empty() || !makePackage(group)) return;
    group.clear();
    groupSize = 0;
  };
  for (auto& zip : sorted) {
    // A total equal to the limit still fits. With archives of 300, 500 and 600 MiB, 800 stays
    // below 1024 but 1400 does not, so the packages are 300+500 and 600.
    if (groupSize + zip.Size > kPackageSizeLimit && !group.empty()) flush();
    groupSize += zip.Size;
    group.push_back(std::move(zip));
  }
  // The loop flushes only when the next archive does not fit, so the last group is still open
  // here. With no archives at all, flush does nothing.
  flush();
}

std::string packageStamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, where a duration_cast would round toward zero. 90061.5
  // seconds after the epoch become 90061: one day and 01:01:01, hence 19700102T010101Z.
  auto seconds = floor<std::chrono::seconds>(time);
  auto day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::vector<PackageMade> makePackages(const std::vector<PatchZip>& allPatchZips, const fs::path& packagesPath,
                                      PackageFlow flow, const fs::path& signingKeyPath, const PackingClock& clock) {
  PackageMaker maker(packagesPath, flow, signingKeyPath, clock);
  // Once the run is interrupted no package is begun; one begun is finished with its manifest, or
  // its archive, stopped between entries, is not kept.
  groupPatchZips(allPatchZips, [&](const std::vector<PatchZip>& group) {
    return !io::InterruptRequested() && maker.Make(group);
  });
  return maker.TakeMade();
}

}  // namespace pelko
