#include "download/os_installer.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "catalogue/release_date.h"
#include "console/logger.h"
#include "crypto/digest.h"
#include "download/existing_installer.h"
#include "download/installer_name.h"
#include "download/resumable_fetch.h"
#include "io/atomic_file.h"
#include "io/paths.h"
#include "io/platform.h"
#include "text/ascii.h"
#include "text/conversions.h"
#include "text/json_writer.h"
#include "text/time_format.h"

namespace pelko {
namespace {

bool IsLinkSeparator(char c) { return c == '/' || c == '\\'; }

// The link without its query and fragment: what names the file. A query would make a name
// Windows cannot store and hide the installer's extension.
std::string_view LinkPath(std::string_view link) { return link.substr(0, link.find_first_of("?#")); }

std::string MismatchText(const std::string& outputPath, const std::string& expected, const std::string& got) {
  return fmt::format("SHA1 mismatch for {}: expected {}, got {}", outputPath, expected, got);
}

// The installer fetched whole and verified, not yet under its name. No retry here: the one
// exception is a continued copy that does not verify, whose kept bytes may belong to another
// version of the file. A whole fresh copy that fails is final.
Result<ResumableFetched> FetchVerified(net::HttpClient& client, const std::string& link, const std::string& outputPath,
                                       const std::string& expectedSHA1, bool newFolder) {
  auto fetched = fetchResumable(client, link, link, outputPath, FetchDigest::Sha1, {}, newFolder);
  if (fetched && fetched->resumed && fetched->digest != expectedSHA1) {
    fetched->file.Discard();
    console::Warning("Fetching {} again whole: {}", link, MismatchText(outputPath, expectedSHA1, fetched->digest));
    fetched = fetchResumable(client, link, link, outputPath, FetchDigest::Sha1);
  }
  if (!fetched) return Wrap(fetched.error(), "failed to download {}", link);
  // Checked before the rename: an installer under its final name has always been verified.
  if (fetched->digest != expectedSHA1) {
    fetched->file.Discard();
    return std::unexpected(Fault(MismatchText(outputPath, expectedSHA1, fetched->digest)));
  }
  return fetched;
}

std::string Metadata(const OSPatchDetail& patch, const std::string& baseName, std::int64_t size,
                     std::chrono::system_clock::time_point now) {
  // An unreadable date is not worth a line beside each verified download; packing reports it.
  const std::int64_t releaseDate = releaseEpoch(patch).Seconds;
  text::JsonObject meta;
  meta.Set("filename", baseName)
      .Set("kb_id", patch.KBID)
      .Set("last_updated", text::FormatRFC3339Local(std::chrono::system_clock::to_time_t(now)))
      .Set("release_date", releaseDate)
      .Set("sha1", patch.DownloadLink.SHA1)
      .Set("sha256", patch.DownloadLink.SHA256)
      .Set("size", size)
      .Set("tag", patch.Tag);
  return meta.Render();
}

}  // namespace

std::string linkExtension(std::string_view link) {
  link = LinkPath(link);
  const std::size_t dot = link.rfind('.');
  if (dot == std::string_view::npos) return ".cab";
  for (std::size_t i = dot + 1; i < link.size(); ++i) {
    if (IsLinkSeparator(link[i])) return ".cab";
  }
  return std::string(link.substr(dot));
}

std::string linkBaseName(std::string_view link) {
  std::string_view rest = LinkPath(link);
  while (!rest.empty() && IsLinkSeparator(rest.back())) rest.remove_suffix(1);
  std::size_t start = rest.size();
  while (start > 0 && !IsLinkSeparator(rest[start - 1])) --start;
  const std::string_view name = rest.substr(start);
  // ".." would name the folder above the patch folder.
  if (name.empty() || name == "." || name == "..") return "installer" + linkExtension(link);
  return std::string(name);
}

DownloadOutcome downloadOSPatchInstaller(const std::string& outputDir, const OSPatchDetail& patch,
                                         net::HttpClient& client, const io::Clocks& clocks, FolderClaims& claims) {
  const std::string& link = patch.DownloadLink.Link;

  // IDs that differ only in letter case would share one folder once extracted.
  auto folder = claims.ClaimFolder(systemPatchFolder(outputDir, patch), fmt::format("patch {}", patch.ID));
  if (!folder) return DownloadOutcome::Failure(folder.error());
  const std::string baseName = linkBaseName(link);
  // Refused on every platform: a package made anywhere must extract and install on Windows.
  if (auto usable = checkInstallerName(baseName); !usable) {
    return DownloadOutcome::Failure(Fault(fmt::format("invalid installer file name from {}", link), usable.error()));
  }
  const std::string& patchDir = folder->Path;
  auto made = io::CreateDirectories(patchDir, 0755);
  if (!made) {
    return DownloadOutcome::Failure(Fault(fmt::format("failed to create directory {}", patchDir), made.error()));
  }

  const std::string outputPath = io::JoinPath({patchDir, baseName});
  const std::string expectedSHA1 = text::AsciiLowered(text::TrimSpace(patch.DownloadLink.SHA1));
  if (expectedSHA1.empty()) return DownloadOutcome::Failure(Fault(fmt::format("no SHA1 provided for {}", outputPath)));

  // The folder is this record's alone: one made just now holds nothing to look for.
  const bool newFolder = *made;
  if (!newFolder) {
    if (const auto existingSize = reuseExistingInstaller(outputPath, expectedSHA1, crypto::GenerateSHA1)) {
      if (auto restored = restoreMissingMetadata(
              patchDir, [&] { return Metadata(patch, baseName, *existingSize, clocks.wall()); });
          !restored) {
        return DownloadOutcome::Failure(restored.error());
      }
      return DownloadOutcome::Present(fmt::format("File already exists: {}", outputPath), *existingSize,
                                      folder->Relative, baseName);
    }
  }

  const auto start = clocks.monotonic();
  auto fetched = FetchVerified(client, link, outputPath, expectedSHA1, newFolder);
  if (!fetched) return DownloadOutcome::Failure(fetched.error());
  const auto size = static_cast<std::int64_t>(fetched->file.Size());
  if (auto committed = fetched->file.Commit(); !committed) {
    return DownloadOutcome::Failure(Fault(fmt::format("failed to download {}", link), committed.error()));
  }
  const auto duration = clocks.monotonic() - start;

  const std::string metaPath = io::JoinPath({patchDir, "metadata.json"});
  if (auto written = io::WriteFileAtomic(metaPath, Metadata(patch, baseName, size, clocks.wall())); !written) {
    return DownloadOutcome::Failure(Fault(fmt::format("failed to write metadata to {}", metaPath), written.error()),
                                    duration);
  }
  return DownloadOutcome::Success(fmt::format("Successfully downloaded: {}", outputPath), size, duration,
                                  folder->Relative, baseName);
}

}  // namespace pelko
