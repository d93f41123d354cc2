#include "packaging/patch_archives.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "archive/zip_writer.h"
#include "catalogue/release_date.h"
#include "console/logger.h"
#include "crypto/digest.h"
#include "io/atomic_file.h"
#include "io/interrupt.h"
#include "io/paths.h"
#include "io/platform.h"
#include "io/resumable_file.h"
#include "packaging/output_layout.h"
#include "text/ascii.h"
#include "text/case_fold.h"
#include "text/conversions.h"
#include "text/utf8.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// One downloaded patch as the shared packing steps need it; each flow builds these from its
// own records.
struct PatchToPack {
  // The patch's identifier as the messages show it.
  std::string Id;
  const PatchDetail* Detail = nullptr;
  // The folder to pack, or why there is none (a folder built from catalogue text that would
  // lead outside the download folder).
  Result<std::string> PatchDir;
  std::string ZipName;
  // The name to use when ZipName is already taken in this packing step (the same application
  // patch found under two product signatures); empty when the flow has none.
  std::string SpareZipName;
  // The downloaded file in PatchDir (installer or Office archive), which its metadata.json names.
  std::string File;
  // Size of the downloaded file, for the progress of packing.
  std::int64_t Bytes = 0;
  // Fills the flow's manifest entry of `zip`, whose Path, Name and Size are set, given the
  // archive digest and the converted release date.
  std::function<void(PatchZip& zip, const std::string& sha256, std::int64_t releaseDate)> FillEntry;
};

struct FlowSetup {
  PackageFlow Flow;
  const char* StartMessage;
  std::string_view FolderName;
};

// The folder of one patch below `base`, refusing parts (catalogue text) that would lead out
// of it or name `base` itself, which would pack every patch at once.
Result<std::string> patchFolder(const fs::path& base, std::initializer_list<std::string_view> parts) {
  auto dir = io::JoinInside(base.string(), parts);
  if (dir && io::CleanPath(*dir) == io::CleanPath(base.string())) {
    return Fail("patch folder {} is the download folder itself", *dir);
  }
  return dir;
}

// A download's unfinished files: the kept part of an interrupted one (under a name the host no
// longer gives) or a temporary of a killed run. No installer is ever named like them.
bool LeftoverOfADownload(std::string_view fileName) {
  return io::IsResumeStateName(fileName) || io::IsTemporaryName(fileName);
}

constexpr std::string_view kMetadataName = "metadata.json";
// The download steps write a few hundred bytes; the cap keeps a planted one from growing memory.
constexpr std::uint64_t kMaxMetadataSize = std::uint64_t{1} << 20;

// The file name the metadata.json at `path` gives, read as a regular file (never through a link).
Result<std::string> MetadataFileName(const fs::path& path) {
  auto opened = io::OpenRegularFileToRead(path);
  if (!opened) return Wrap(opened.error(), "error reading {}", path.string());
  if (opened->Size > kMaxMetadataSize) {
    return Fail("error reading {}: larger than {} bytes", path.string(), kMaxMetadataSize);
  }
  std::string bytes(static_cast<std::size_t>(opened->Size), '\0');
  if (std::fread(bytes.data(), 1, bytes.size(), opened->Handle.get()) != bytes.size()) {
    return Fail("error reading {}: {}", path.string(), io::SystemErrorText(errno != 0 ? errno : EIO));
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object members;
  if (parser.parse(simdjson::padded_string(bytes)).get(root) != simdjson::SUCCESS ||
      root.get_object().get(members) != simdjson::SUCCESS) {
    return Fail("error reading {}: not a JSON object", path.string());
  }
  std::string_view name;
  if (members.at_key("filename").get(name) != simdjson::SUCCESS) {
    return Fail("error reading {}: it names no file (no filename)", path.string());
  }
  return std::string(name);
}

// The names in `dir` that an archive may hold: the downloaded `file`, which the folder's
// metadata.json must name, and metadata.json. Anything else in the folder was not written by the
// tool (a file planted beside the installer, a link, a report, a sub-folder) and is left out,
// each with a warning; the unfinished files of a download are its own and go unmentioned. Two
// names that differ only in letter case fail the patch: once extracted on Windows, one would
// take the other's place.
Result<std::vector<std::string>> namesToPack(const std::string& dir, const std::string& id, const std::string& file) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Fail("error walking folder {}: {}: {}", dir, dir, ec.message());

  std::vector<std::pair<std::string, std::string>> lowered;
  for (const std::string& name : names) lowered.emplace_back(text::FoldedCase(name), name);
  std::sort(lowered.begin(), lowered.end());
  for (std::size_t i = 1; i < lowered.size(); ++i) {
    if (lowered[i].first == lowered[i - 1].first) {
      return Fail("{} and {} in {} differ only in letter case", lowered[i - 1].second, lowered[i].second, dir);
    }
  }

  const fs::path metadataPath = fs::path(dir) / kMetadataName;
  auto named = MetadataFileName(metadataPath);
  if (!named) return std::unexpected(named.error());
  if (*named != file) {
    return Fail("{} names {}, not the downloaded file {}", metadataPath.string(), *named, file);
  }

  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == file || name == kMetadataName || LeftoverOfADownload(name)) continue;
    console::Warning("Leaving out {} from the archive of patch {}: not written by this tool\n",
                     io::JoinPath({dir, name}), id);
  }
  return std::vector<std::string>{file, std::string(kMetadataName)};
}

// The archive of one patch folder: only the files namesToPack allows.
Status zipPatchFolder(const PatchToPack& patch, const fs::path& zipPath, std::string* digest) {
  if (!patch.PatchDir) return std::unexpected(patch.PatchDir.error());
  // A name with a separator would land outside the temp folder.
  if (patch.ZipName.find_first_of("/\\") != std::string::npos) {
    return Fail("archive name {} is not a plain file name", patch.ZipName);
  }
  auto names = namesToPack(*patch.PatchDir, patch.Id, patch.File);
  if (!names) return std::unexpected(names.error());
  return archive::ZipFolderFiles(*patch.PatchDir, std::move(*names), zipPath, digest);
}

// Packs one patch into `tempDir`; nothing when a step failed (it is logged).
std::optional<PatchZip> packOne(PatchToPack patch, const fs::path& tempDir, std::set<std::string>& namesTaken) {
  // Two archives of one name would overwrite each other in the temp folder and appear twice in
  // one manifest; names are compared as a case-insensitive file system would.
  if (namesTaken.contains(text::AsciiLowered(patch.ZipName))) {
    if (patch.SpareZipName.empty() || namesTaken.contains(text::AsciiLowered(patch.SpareZipName))) {
      console::Error("Error zipping patch {}: {}\n", patch.Id,
                   fmt::format("archive name {} is already used by another patch", patch.ZipName));
      return std::nullopt;
    }
    patch.ZipName = patch.SpareZipName;
  }
  namesTaken.insert(text::AsciiLowered(patch.ZipName));

  const ReleaseEpoch releaseDate = releaseEpoch(*patch.Detail);
  if (releaseDate.Unreadable) {
    console::Warning("Failed to convert release date '{}' to epoch for patch {}: {}\n", patch.Detail->ReleaseDate,
                   patch.Id, *releaseDate.Unreadable);
  }

  fs::path zipPath = tempDir / patch.ZipName;
  std::string digest;
  Status zipped = zipPatchFolder(patch, zipPath, &digest);
  if (!zipped) {
    // Stopped by the interrupt: nothing went wrong with the patch.
    if (!io::InterruptRequested()) console::Error("Error zipping patch {}: {}\n", patch.Id, zipped.error());
    return std::nullopt;
  }

  std::error_code ec;
  auto size = fs::file_size(zipPath, ec);
  if (ec) {
    console::Error("Error stating zip file {}: {}\n", zipPath.string(), ec.message());
    return std::nullopt;
  }
  if (digest.empty()) {
    auto hashed = crypto::GenerateSHA256(zipPath);
    if (!hashed) {
      console::Error("Error generating SHA256 for {}: {}\n", zipPath.string(), hashed.error());
      return std::nullopt;
    }
    digest = *hashed;
  }

  PatchZip zip;
  zip.Path = zipPath.string();
  zip.Name = patch.ZipName;
  zip.Size = static_cast<std::int64_t>(size);
  patch.FillEntry(zip, digest, releaseDate.Seconds);
  return zip;
}

// The steps both flows share: folders, one archive per patch, packages, clean-up.
Result<std::vector<PackageMade>> packPatches(const FlowSetup& setup, const std::vector<PatchToPack>& patches,
                                             const fs::path& packagesDirPath, const fs::path& signingKeyPath,
                                             const PackingClock& clock, console::ProgressObserver& progress) {
  // The start message is the product's own text, line break included: it is the format, not a value.
  console::Info(fmt::runtime(setup.StartMessage));
  fs::path packagesPath = packagesDirPath / setup.FolderName;
  if (auto made = io::CreateDirectories(packagesPath, 0755); !made) {
    console::Error("Error creating output directory: {}\n", made.error());
  }
  // Archives a killed run was writing are found by their temporary names.
  io::RemoveTemporariesBelow(packagesPath);
  fs::path tempDir = packagesPath / kPackingTempFolderName;
  if (auto made = io::CreateDirectories(tempDir, 0755); !made) {
    return Wrap(made.error(), "Error creating output directory");
  }

  std::int64_t totalBytes = 0;
  for (const auto& patch : patches) totalBytes += patch.Bytes;
  progress.PhaseStarted("Packing", static_cast<std::int64_t>(patches.size()), totalBytes);
  struct EndPhase {
    console::ProgressObserver& progress;
    ~EndPhase() { progress.PhaseEnded(); }
  } endPhase{progress};

  std::vector<PatchZip> allPatchZips;
  std::set<std::string> namesTaken;
  for (const auto& patch : patches) {
    if (io::InterruptRequested()) break;
    progress.ItemStarted();
    if (auto zip = packOne(patch, tempDir, namesTaken)) allPatchZips.push_back(std::move(*zip));
    progress.BytesMoved(patch.Bytes);
    progress.ItemFinished();
  }

  // An interrupted packing makes no package of the archives it got to: the next run packs them all.
  std::vector<PackageMade> made;
  if (!io::InterruptRequested()) made = makePackages(allPatchZips, packagesPath, setup.Flow, signingKeyPath, clock);

  if (const std::error_code ec = io::RemoveTree(tempDir)) {
    console::Warning("Failed to remove temp directory: {}\n", io::HeldFileReason(ec, {tempDir}));
  }
  return made;
}

}  // namespace

Result<std::vector<PackageMade>> packSystemPatches(
    const std::vector<DownloadedPatch<OSPatchDetail>>& successPatches, const fs::path& outputPatchesPath,
    const fs::path& packagesDirPath, const fs::path& signingKeyPath, const PackingClock& clock,
    console::ProgressObserver& progress) {
  std::vector<PatchToPack> patches;
  patches.reserve(successPatches.size());
  for (const auto& downloaded : successPatches) {
    const OSPatchDetail& record = downloaded.Patch;
    PatchToPack patch{
        .Id = record.ID,
        .Detail = &record,
        .PatchDir = patchFolder(outputPatchesPath, {downloaded.Folder}),
        .ZipName = fmt::format("kb{}_{}.zip", record.KBID, record.ID),
        .SpareZipName = {},
        .File = downloaded.File,
        .Bytes = downloaded.Size,
        .FillEntry = {},
    };
    patch.FillEntry = [&downloaded](PatchZip& zip, const std::string& sha256, std::int64_t releaseDate) {
      const OSPatchDetail& record = downloaded.Patch;
      OSPatchEntry& e = zip.OSYmlEntry;
      e.Size = zip.Size;
      e.HashSHA256 = makeNode(sha256);
      e.Name = makeNode(zip.Name);
      e.Location = makeNode(systemPatchLocation(downloaded.Folder));
      e.KBID = record.KBID;
      e.AnalogID = makeNode(record.ID);
      e.ReleaseDate = releaseDate;
      e.Title = makeNode(record.Title);
      e.Tag = makeNode(record.Tag);
    };
    patches.push_back(std::move(patch));
  }
  return packPatches({PackageFlow::System, "Packing system patches...\n", kSystemPackagesFolderName}, patches,
                     packagesDirPath, signingKeyPath, clock, progress);
}

std::string appProductZipPart(std::string_view productName) {
  std::string part;
  part.reserve(productName.size());
  std::string_view rest = productName;
  while (!rest.empty()) {
    const text::CodePoint cp = text::DecodeUtf8Front(rest);
    const char c = rest.front();
    const bool kept = cp.Length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                         c == '_' || c == '-' || c == '.');
    if (!kept) {
      part.push_back('_');
    } else if (c >= 'A' && c <= 'Z') {
      part.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      part.push_back(c);
    }
    rest.remove_prefix(cp.Length);
  }
  if (part.empty()) return "patch";
  return part;
}

std::string appPatchZipName(const ThirdPartyPatchDetail& patch) {
  return fmt::format("{}_{}_{}_{}_{}.zip", appProductZipPart(patch.ProductName), patch.LatestVersion,
                     patch.Architecture, patch.Language, patch.ID);
}

std::string appPatchSpareZipName(const ThirdPartyPatchDetail& patch) {
  const std::string name = appPatchZipName(patch);
  const std::string signature = appProductZipPart(patch.Signature);
  return fmt::format("{}_{}.zip", std::string_view(name).substr(0, name.size() - 4), signature);
}

Result<std::vector<PackageMade>> packAppPatches(
    const std::vector<DownloadedPatch<ThirdPartyPatchDetail>>& successPatches, const fs::path& outputDirPath,
    const fs::path& packagesDirPath, const fs::path& signingKeyPath, const PackingClock& clock,
    console::ProgressObserver& progress) {
  std::vector<PatchToPack> patches;
  patches.reserve(successPatches.size());
  for (const auto& downloaded : successPatches) {
    const ThirdPartyPatchDetail& record = downloaded.Patch;
    PatchToPack patch{
        .Id = std::to_string(record.ID),
        .Detail = &record,
        .PatchDir = patchFolder(outputDirPath, {downloaded.Folder}),
        .ZipName = appPatchZipName(record),
        .SpareZipName = appPatchSpareZipName(record),
        .File = downloaded.File,
        .Bytes = downloaded.Size,
        .FillEntry = {},
    };
    patch.FillEntry = [&downloaded](PatchZip& zip, const std::string& sha256, std::int64_t releaseDate) {
      const ThirdPartyPatchDetail& record = downloaded.Patch;
      AppPatchEntry& e = zip.AppYmlEntry;
      e.Size = zip.Size;
      e.HashSHA256 = makeNode(sha256);
      e.Name = makeNode(zip.Name);
      e.Location = makeNode(appPatchLocation(downloaded.Folder));
      // A signature that does not read as a number leaves the entry without one.
      e.Signature = text::ParseInt(record.Signature).value_or(0);
      e.AnalogID = record.ID;
      e.ReleaseDate = releaseDate;
      e.Title = makeNode(record.Title);
      e.ProductName = makeNode(record.ProductName);
      e.Version = makeNode(record.LatestVersion);
      e.Architecture = makeNode(record.Architecture);
      e.Language = makeNode(record.Language);
    };
    patches.push_back(std::move(patch));
  }
  return packPatches({PackageFlow::App, "Packing app patches...\n", kAppPackagesFolderName}, patches,
                     packagesDirPath, signingKeyPath, clock, progress);
}

}  // namespace pelko
