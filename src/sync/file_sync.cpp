/*
 * Refreshes local resource files whose SHA-256 differs from the one listed in the store's
 * metadata. The database step and the catalogue step both clear stale temporaries, build the
 * address and leave the decision to downloadAndUpdateFile. Its result has three outcomes: an error
 * ends the run, a filled `kept` means the local copy was left alone, and an empty `kept` means the
 * file is current. The database step also records the current files in metadata.json.
 */
#include "sync/file_sync.h"

#include <system_error>

#include <fmt/format.h>

#include "console/logger.h"
#include "crypto/digest.h"
#include "io/atomic_file.h"
#include "io/interrupt.h"
#include "io/platform.h"
#include "net/retry.h"
#include "text/json_writer.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// The publication time recorded for a database file: the listed one, else the second
// listed time, else now.
std::int64_t publishedTimeOf(const SDKFileMeta& meta, const io::Clock& clock) {
  // Zero stands for a time that was not listed, so the clock is read only when both fields are
  // zero.
  if (meta.PublishedTime != 0) return meta.PublishedTime;
  if (meta.Timestamp != 0) return meta.Timestamp;
  return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

}  // namespace

Result<FileRefresh> downloadAndUpdateFile(const std::string& remoteURL, const fs::path& localFile,
                                          const SDKMetadata& sdkMetadata, const ResourceIo& io,
                                          LocalFileCheck* check) {
  const std::string fileName = localFile.filename().string();
  const auto listed = sdkMetadata.find(fileName);
  // An empty digest counts as unlisted. Passed on to the fetch, it would match no body and use up
  // every attempt.
  if (listed == sdkMetadata.end() || listed->second.SHA256.empty()) {
    return FileRefresh{Fault(fmt::format("Could not get remote sha256 for {}", fileName),
                             Fault(fmt::format("sha256 for {} not found in metadata file", fileName)))};
  }
  const std::string& remoteSha256 = listed->second.SHA256;
  const std::string shown = localFile.string();

  std::error_code ec;
  (void)fs::status(localFile, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    console::Info("{} does not exist, downloading...\n", shown);
  } else if (ec) {
    // Only a missing file leads to a fetch here; another stat error, such as denied access, ends
    // the run before any transfer.
    return Fail("Error checking file {}: stat {}: {}", shown, shown, ec.message());
  } else if (auto localSha256 = check && check->digest ? check->digest() : crypto::GenerateSHA256(localFile);
             !localSha256) {
    console::Debug("Failed to compute local SHA256 for {}: {}. Will re-download.", shown, localSha256.error());
  } else if (*localSha256 == remoteSha256) {
    // Compared exactly: a digest listed in capitals never matches and is fetched every run.
    console::Info("{} is up to date.\n", shown);
    return FileRefresh{};
  } else {
    console::Info("{} is out of date, redownloading...", shown);
  }

  FetchResult fetched;
  for (int attempt = 1; attempt <= net::kTransferAttempts; ++attempt) {
    fetched = fetchReplacing(io.client, remoteURL, localFile, remoteSha256);
    if (!fetched.error) {
      // Set only after the rename succeeded, so a caller knows that work done on the old contents
      // no longer applies.
      if (check) check->replaced = true;
      return FileRefresh{};
    }
    // An interrupted run tries nothing again.
    if (io::InterruptRequested()) return std::unexpected(*fetched.error);
    console::Warning("Attempt {}: {}", attempt, *fetched.error);
    // The last failure is waited out too: three failures spend 2 + 4 + 6 = 12 seconds here.
    io.wait(net::WaitAfterAttempt(attempt));
  }
  // The last attempt alone decides: two broken transfers and then a mismatch keep the local file,
  // while two mismatches and then a broken transfer fail the run. The loop ends without returning
  // only after a failure, so `error` is set here.
  if (fetched.digestMismatch) {
    // The store answers, but not with the file its metadata describes: the run goes on with
    // the local copy, which is safer than one nobody can vouch for.
    return FileRefresh{Fault(fmt::format("failed to download {} after {} attempts", shown, net::kTransferAttempts),
                             *fetched.error)};
  }
  return Wrap(*fetched.error, "Failed to download {} after {} attempts", shown, net::kTransferAttempts);
}

Status updateDatabaseFiles(const ResourceLocation& location, const fs::path& dbDir,
                           const SDKMetadata& sdkMetadata, const ResourceIo& io) {
  console::Info("Checking patch database files...");
  if (auto created = io::CreateDirectories(dbDir, 0755); !created) {
    return Wrap(created.error(), "Error creating databases directory");
  }
  const fs::path metadataPath = dbDir / "metadata.json";
  // Must precede the fetches, which stream into temporaries beside these same targets.
  for (std::string_view name : dbFiles) io::RemoveStaleTemporaries(dbDir / name);
  io::RemoveStaleTemporaries(metadataPath);

  text::JsonObject metadata;
  for (std::string_view name : dbFiles) {
    auto updated = downloadAndUpdateFile(resourceUrl(location, name), dbDir / name, sdkMetadata, io);
    // Returns before metadata.json is written, so the earlier record stays even if a preceding
    // file was just replaced.
    if (!updated) return std::unexpected(updated.error());
    if (updated->kept) {
      console::Error("{}\n", *updated->kept);
      // The listed digest does not describe a kept copy, so it gets no entry. If only wuo.dat is
      // kept, the new metadata.json names the other two files.
      continue;
    }
    if (auto listed = sdkMetadata.find(std::string(name)); listed != sdkMetadata.end()) {
      text::JsonObject member;
      // Stored as decimal text: PublishedTime 0 with Timestamp 1700000000 gives "1700000000".
      member.Set("published_time", fmt::format("{}", publishedTimeOf(listed->second, io.clock)));
      member.Set("sha256", listed->second.SHA256);
      metadata.Set(name, member);
    }
  }

  // An empty record would only hide an earlier, still accurate one.
  if (!metadata.Empty()) {
    // A failed write is only a warning, as the database files themselves are already in place.
    if (auto written = io::WriteFileAtomic(metadataPath, metadata.Render()); !written) {
      console::Warning("Failed to write metadata to {}: {}", metadataPath.string(), written.error());
    }
  }
  console::Info("Patch database check completed. Files saved to: {}\n", dbDir.string());
  return {};
}

// Unlike the database step, this neither creates the folder nor writes a record.
Result<FileRefresh> updateCatalogueFile(const ResourceLocation& location, std::string_view fileName,
                                        const SDKMetadata& sdkMetadata, const ResourceIo& io,
                                        const fs::path& workDir, LocalFileCheck* check) {
  const fs::path localFile = workDir / fileName;
  io::RemoveStaleTemporaries(localFile);
  return downloadAndUpdateFile(resourceUrl(location, fileName), localFile, sdkMetadata, io, check);
}

}  // namespace pelko
