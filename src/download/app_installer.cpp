#include "download/app_installer.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "console/logger.h"
#include "crypto/digest.h"
#include "download/content_disposition.h"
#include "download/existing_installer.h"
#include "download/installer_name.h"
#include "download/resumable_fetch.h"
#include "io/atomic_file.h"
#include "io/paths.h"
#include "io/platform.h"
#include "io/resumable_file.h"
#include "text/ascii.h"
#include "text/conversions.h"
#include "text/json_writer.h"
#include "text/time_format.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 3;
// The resolving request only needs a head; a host that sits on it must not hold a worker forever.
constexpr std::chrono::seconds kResolveTimeout{60};
constexpr std::array<std::int64_t, 4> kOfficeSignatures = {3029, 3242, 3244, 3676};

// Puts the placeholder back wherever the token would show. Every text that leaves this module
// (outcome, warning) passes through here, whatever produced it: our messages, the HTTP client's.
class Redactor {
 public:
  explicit Redactor(std::string_view token) : token_(token) {}

  std::string operator()(std::string_view text) const {
    if (token_.empty()) return std::string(text);
    return text::ReplaceAll(text, token_, kTokenPlaceholder);
  }

  Fault operator()(const Fault& fault) const {
    if (const Fault* cause = fault.cause()) return Fault((*this)(fault.message()), (*this)(*cause));
    return Fault((*this)(fault.message()));
  }

 private:
  std::string_view token_;
};

DownloadOutcome Failure(Fault error, std::chrono::nanoseconds duration = std::chrono::nanoseconds::zero()) {
  return DownloadOutcome{
      .Message = "", .Size = 0, .Duration = duration, .Err = std::move(error), .Folder = {}, .File = {}};
}

// A success: where the installer lies, relative to the flow's download folder.
DownloadOutcome Success(std::string message, std::int64_t size, std::chrono::nanoseconds duration,
                        const ThirdPartyPatchDetail& patch, std::string file) {
  return DownloadOutcome{.Message = std::move(message),
                         .Size = size,
                         .Duration = duration,
                         .Err = std::nullopt,
                         .Folder = fmt::format("{}/{}/{}/{}/{}", patch.Signature, patch.ID, patch.LatestVersion,
                                               patch.Architecture, patch.Language),
                         .File = std::move(file)};
}

RE2::Options BytePatternOptions() {
  RE2::Options options;
  // Bytes, not UTF-8: a link with stray high bytes still matches the way its ASCII parts say.
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& FileNamePattern() {
  static const RE2 pattern(R"((?:file=)?([^/\\?&]+?\.[a-zA-Z0-9]{2,8})(?:[&?$]|$))", BytePatternOptions());
  return pattern;
}

// The folder of one record, each of its parts checked to be one plain name.
Result<std::string> PatchFolder(const std::string& outputDir, const ThirdPartyPatchDetail& patch) {
  const std::string id = text::ParseString(patch.ID);
  const std::pair<const char*, std::string_view> parts[] = {
      {"signature", patch.Signature},       {"id", id},
      {"version", patch.LatestVersion},     {"architecture", patch.Architecture},
      {"language", patch.Language},
  };
  for (const auto& [what, part] : parts) {
    if (auto plain = io::CheckPlainName(part); !plain) {
      return Wrap(plain.error(), "invalid {} for the folder of patch {}", what, id);
    }
  }
  return io::JoinPath({outputDir, patch.Signature, id, patch.LatestVersion, patch.Architecture, patch.Language});
}

// The file name from the server: a GET of `url` whose head alone is read, for its
// Content-Disposition or else the address it was redirected to.
Result<std::string> ResolveFileName(net::HttpClient& client, const std::string& url,
                                           const std::string& shownLink, const Redactor& redact) {
  std::optional<net::HttpResponseInfo> head;
  auto got = client.Get(
      url,
      [&head](const net::HttpResponseInfo& info) -> Status {
        head = info;
        // Ends the exchange: the body is never read.
        return Fail("head received");
      },
      [](std::span<const char>) -> Status { return {}; }, kResolveTimeout);
  if (!head) {
    return Wrap(got.error.value_or(Fault("no response")), "failed to resolve final URL for {}",
                       shownLink);
  }
  if (auto disposition = head->headers.Get("Content-Disposition")) {
    // A host may echo the token back in the name; it must not reach the disk.
    if (std::string name = ContentDispositionFileName(*disposition); !name.empty()) return redact(name);
  }
  // The token may sit in the final address; the name is taken from the address as shown.
  return linkFileName(redact(head->finalUrl));
}

std::string Metadata(const ThirdPartyPatchDetail& patch, const std::string& filename, std::int64_t size,
                     std::chrono::system_clock::time_point now) {
  text::JsonObject meta;
  meta.Set("filename", filename)
      .Set("last_updated", text::FormatRFC3339Local(std::chrono::system_clock::to_time_t(now)))
      .Set("latest_version", patch.LatestVersion)
      .Set("sha256", patch.SHA256)
      .Set("size", size);
  return meta.Render();
}

DownloadOutcome DownloadRecord(const std::string& outputDir, const ThirdPartyPatchDetail& patch,
                               const AppDownloadContext& ctx, const Redactor& redact) {
  // Office packages live in the same folder, so the folder is checked and claimed for them too.
  auto patchDirOr = PatchFolder(outputDir, patch);
  if (!patchDirOr) return Failure(patchDirOr.error());
  const std::string patchDir = std::move(*patchDirOr);
  if (auto claimed = ctx.claims.Claim(patchDir, fmt::format("patch {}", patch.ID)); !claimed) {
    return Failure(claimed.error());
  }

  if (isOfficeSignature(text::ParseInt(patch.Signature).value_or(0))) {
    if (!ctx.office) return Failure(Fault(fmt::format("no Office package download for {}", patch.ProductName)));
    return ctx.office(outputDir, patch);
  }

  const std::string& shownLink = patch.DownloadLink;
  const bool needsToken = shownLink.find(kTokenPlaceholder) != std::string::npos;
  // A request with the placeholder in it would only be refused, and would show the host our link as is.
  if (needsToken && ctx.token.empty()) {
    return Failure(Fault(fmt::format("cannot download {}: PATCH_DOWNLOAD_TOKEN is not set", shownLink)));
  }
  const std::string downloadLink = needsToken ? text::ReplaceAll(shownLink, kTokenPlaceholder, ctx.token) : shownLink;

  // Taken from the link as shown, so no part of the token can ever become part of a file name.
  std::string filename = linkFileName(shownLink);
  if (filename.empty()) {
    auto resolved = ResolveFileName(ctx.client, downloadLink, shownLink, redact);
    if (!resolved) return Failure(resolved.error());
    filename = std::move(*resolved);
  }
  if (filename.empty()) return Failure(Fault(fmt::format("cannot determine filename from URL: {}", shownLink)));
  if (auto usable = checkInstallerName(filename); !usable) {
    return Failure(Fault(fmt::format("invalid installer file name from {}", shownLink), usable.error()));
  }

  // <ID>, <LatestVersion>, <Architecture> and <Language> are usually all new.
  auto made = io::CreateDirectoriesBelow(patchDir, 4);
  if (!made) return Failure(Fault(fmt::format("failed to create directory {}", patchDir), made.error()));
  // The folder is claimed for this record alone: one made just now holds nothing to look for.
  const bool newFolder = *made;
  const std::string outputPath = io::JoinPath({patchDir, filename});
  const std::string expectedSHA = text::AsciiLowered(text::TrimSpace(patch.SHA256));
  if (expectedSHA.empty()) return Failure(Fault(fmt::format("no SHA256 provided for {}", outputPath)));

  if (!newFolder) {
    if (const auto existingSize = keepExistingInstaller(outputPath, expectedSHA, crypto::GenerateSHA256)) {
      // Bytes kept from a broken fetch of this installer would be packed with the folder.
      io::RemoveResumeState(outputPath);
      DownloadOutcome kept = Success(fmt::format("File already exists: {}", outputPath), *existingSize,
                                     std::chrono::nanoseconds::zero(), patch, filename);
      kept.AlreadyPresent = true;
      return kept;
    }
    // Temporaries of a run that was killed mid-download; the bytes kept for resuming stay.
    io::RemoveStaleTemporaries(outputPath);
  }

  const auto start = ctx.clock();
  std::optional<ResumableFetched> fetched;
  std::optional<Fault> lastError;
  for (int attempt = 1; attempt <= kAttempts && !fetched; ++attempt) {
    auto got = fetchResumable(ctx.client, downloadLink, shownLink, outputPath, FetchDigest::Sha256, ctx.token,
                              newFolder && attempt == 1);
    if (got && got->digest == expectedSHA) {
      fetched = std::move(*got);
      break;
    }
    if (got) {
      // Checked before the rename: an installer under its final name has always been verified.
      got->file.Discard();
      Fault mismatch(
          fmt::format("SHA256 mismatch for {}: expected {}, got {}", outputPath, expectedSHA, got->digest));
      // A whole fresh copy that does not verify will not verify on the next try either; a
      // continued one may hold bytes of another version of the file, so it is fetched again whole.
      if (!got->resumed) return Failure(std::move(mismatch));
      lastError = std::move(mismatch);
    } else {
      lastError = redact(got.error());
    }
    console::Warning("Attempt {}: {}", attempt, *lastError);
    ctx.wait(std::chrono::seconds(2 * attempt));
  }
  if (!fetched) {
    return Failure(
        Fault(fmt::format("failed to download {} after {} attempts", shownLink, kAttempts), *lastError));
  }

  const auto size = static_cast<std::int64_t>(fetched->file.Size());
  if (auto committed = fetched->file.Commit(); !committed) {
    return Failure(Fault(fmt::format("failed to move file to {}", outputPath), committed.error()));
  }
  const auto now = ctx.clock();
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);

  const std::string metaPath = io::JoinPath({patchDir, "metadata.json"});
  if (auto written = io::WriteFileAtomic(metaPath, Metadata(patch, filename, size, now)); !written) {
    return Failure(Fault(fmt::format("failed to write metadata to {}", metaPath), written.error()), duration);
  }
  return Success(fmt::format("Successfully downloaded: {}", outputPath), size, duration, patch, filename);
}

}  // namespace

RetryWait SleepingWait() {
  return [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
}

bool isOfficeSignature(std::int64_t sigInt) {
  for (std::int64_t office : kOfficeSignatures) {
    if (sigInt == office) return true;
  }
  return false;
}

std::string linkFileName(std::string_view link) {
  std::string name;
  if (RE2::PartialMatch(re2::StringPiece(link.data(), link.size()), FileNamePattern(), &name)) return name;
  return {};
}

DownloadOutcome downloadAppPatchInstaller(const std::string& outputDir, const ThirdPartyPatchDetail& patch,
                                          const AppDownloadContext& ctx) {
  const Redactor redact(ctx.token);
  DownloadOutcome outcome = DownloadRecord(outputDir, patch, ctx, redact);
  // The one place where every outcome, the Office one included, loses the token.
  outcome.Message = redact(outcome.Message);
  if (outcome.Err) outcome.Err = redact(*outcome.Err);
  return outcome;
}

}  // namespace pelko
