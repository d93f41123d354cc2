#include "download/app_installer.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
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
#include "io/interrupt.h"
#include "io/paths.h"
#include "io/platform.h"
#include "net/retry.h"
#include "text/ascii.h"
#include "text/conversions.h"
#include "text/json_writer.h"
#include "text/time_format.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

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
      [](std::span<const char>) -> Status { return {}; }, kResolveTimeout, {}, shownLink);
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

// The link to ask, with the token put in place of its placeholder.
Result<std::string> LinkWithToken(const std::string& shownLink, const std::string& token) {
  const bool needsToken = shownLink.find(kTokenPlaceholder) != std::string::npos;
  // A request with the placeholder in it would only be refused, and would show the host our link as is.
  if (needsToken && token.empty()) return Fail("cannot download {}: PATCH_DOWNLOAD_TOKEN is not set", shownLink);
  return needsToken ? text::ReplaceAll(shownLink, kTokenPlaceholder, token) : shownLink;
}

// The installer's name, checked to be one the tool can keep: taken from the link as shown, so no
// part of the token can ever become part of a file name; else from the server.
Result<std::string> InstallerFileName(net::HttpClient& client, const std::string& downloadLink,
                                      const std::string& shownLink, const Redactor& redact) {
  std::string filename = linkFileName(shownLink);
  if (filename.empty()) {
    auto resolved = ResolveFileName(client, downloadLink, shownLink, redact);
    if (!resolved) return resolved;
    filename = std::move(*resolved);
  }
  if (filename.empty()) return Fail("cannot determine filename from URL: {}", shownLink);
  if (auto usable = checkInstallerName(filename); !usable) {
    return Wrap(usable.error(), "invalid installer file name from {}", shownLink);
  }
  return filename;
}

// One installer to fetch into its folder.
struct InstallerFetch {
  std::string downloadLink;  // holds the token
  std::string shownLink;
  std::string outputPath;
  std::string expectedSHA;
  // Made by this run: no earlier attempt can have left bytes there.
  bool newFolder = false;
};

// The installer fetched whole and verified, not yet under its name, in at most three attempts.
// A whole fresh copy that does not verify will not verify on the next try either; a continued one
// may hold bytes of another version of the file, so it is fetched again whole.
Result<ResumableFetched> FetchVerified(const AppDownloadContext& ctx, const InstallerFetch& installer,
                                       const Redactor& redact) {
  std::optional<Fault> lastError;
  for (int attempt = 1; attempt <= net::kTransferAttempts; ++attempt) {
    auto got = fetchResumable(ctx.client, installer.downloadLink, installer.shownLink, installer.outputPath,
                              FetchDigest::Sha256, ctx.token, installer.newFolder && attempt == 1);
    if (got && got->digest == installer.expectedSHA) return got;
    if (got) {
      // Checked before the rename: an installer under its final name has always been verified.
      got->file.Discard();
      Fault mismatch(fmt::format("SHA256 mismatch for {}: expected {}, got {}", installer.outputPath,
                                 installer.expectedSHA, got->digest));
      if (!got->resumed) return std::unexpected(std::move(mismatch));
      lastError = std::move(mismatch);
    } else {
      lastError = redact(got.error());
    }
    // An interrupted run tries nothing again; the bytes kept wait for the next run.
    if (io::InterruptRequested()) return std::unexpected(std::move(*lastError));
    console::Warning("Attempt {}: {}", attempt, *lastError);
    ctx.wait(net::WaitAfterAttempt(attempt));
  }
  return Wrap(*lastError, "failed to download {} after {} attempts", installer.shownLink, net::kTransferAttempts);
}

// Gives the verified installer its name and writes metadata.json beside it.
DownloadOutcome Install(ResumableFetched& fetched, const ThirdPartyPatchDetail& patch, const PatchFolder& folder,
                        const std::string& filename, std::chrono::system_clock::time_point start,
                        const io::Clock& clock) {
  const std::string outputPath = fetched.file.Target().string();
  const auto size = static_cast<std::int64_t>(fetched.file.Size());
  if (auto committed = fetched.file.Commit(); !committed) {
    return DownloadOutcome::Failure(
        Fault(fmt::format("failed to move file to {}", outputPath), committed.error()));
  }
  const auto now = clock();
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);

  const std::string metaPath = io::JoinPath({folder.Path, "metadata.json"});
  if (auto written = io::WriteFileAtomic(metaPath, Metadata(patch, filename, size, now)); !written) {
    return DownloadOutcome::Failure(Fault(fmt::format("failed to write metadata to {}", metaPath), written.error()),
                                    duration);
  }
  return DownloadOutcome::Success(fmt::format("Successfully downloaded: {}", outputPath), size, duration,
                                  folder.Relative, filename);
}

DownloadOutcome DownloadRecord(const std::string& outputDir, const ThirdPartyPatchDetail& patch,
                               const AppDownloadContext& ctx, const Redactor& redact) {
  // Office packages live in the same folder, so the folder is checked and claimed for them too.
  auto folder = ctx.claims.ClaimFolder(appPatchFolder(outputDir, patch), fmt::format("patch {}", patch.ID));
  if (!folder) return DownloadOutcome::Failure(folder.error());
  if (isOfficeSignature(text::ParseInt(patch.Signature).value_or(0))) {
    if (!ctx.office) {
      return DownloadOutcome::Failure(Fault(fmt::format("no Office package download for {}", patch.ProductName)));
    }
    return ctx.office(*folder, patch);
  }

  const std::string& shownLink = patch.DownloadLink;
  auto downloadLink = LinkWithToken(shownLink, ctx.token);
  if (!downloadLink) return DownloadOutcome::Failure(downloadLink.error());
  auto filename = InstallerFileName(ctx.client, *downloadLink, shownLink, redact);
  if (!filename) return DownloadOutcome::Failure(filename.error());

  // <ID>, <LatestVersion>, <Architecture> and <Language> are usually all new.
  auto made = io::CreateDirectoriesBelow(folder->Path, 4);
  if (!made) {
    return DownloadOutcome::Failure(Fault(fmt::format("failed to create directory {}", folder->Path), made.error()));
  }
  // The folder is claimed for this record alone: one made just now holds nothing to look for.
  const InstallerFetch installer{*downloadLink, shownLink, io::JoinPath({folder->Path, *filename}),
                                 text::AsciiLowered(text::TrimSpace(patch.SHA256)), *made};
  if (installer.expectedSHA.empty()) {
    return DownloadOutcome::Failure(Fault(fmt::format("no SHA256 provided for {}", installer.outputPath)));
  }
  if (!installer.newFolder) {
    if (auto size = reuseExistingInstaller(installer.outputPath, installer.expectedSHA, crypto::GenerateSHA256)) {
      if (auto restored =
              restoreMissingMetadata(folder->Path, [&] { return Metadata(patch, *filename, *size, ctx.clock()); });
          !restored) {
        return DownloadOutcome::Failure(restored.error());
      }
      return DownloadOutcome::Present(fmt::format("File already exists: {}", installer.outputPath), *size,
                                      folder->Relative, *filename);
    }
  }

  const auto start = ctx.clock();
  auto fetched = FetchVerified(ctx, installer, redact);
  if (!fetched) return DownloadOutcome::Failure(fetched.error());
  return Install(*fetched, patch, *folder, *filename, start, ctx.clock);
}

}  // namespace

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
