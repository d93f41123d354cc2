#include "download/office_package.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "archive/zip_writer.h"
#include "catalogue/release_date.h"
#include "console/logger.h"
#include "crypto/digest.h"
#include "download/office_entry_names.h"
#include "download/resumable_fetch.h"
#include "io/atomic_file.h"
#include "io/interrupt.h"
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
using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view kSetupToolPath = "/pr/wsus/setup.exe";

std::string_view KindOf(element value) {
  switch (value.type()) {
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    default: return "other";
  }
}

// A member of an earlier metadata.json as text: a string unchanged, a number in decimal form.
std::optional<std::string> MemberText(simdjson::dom::object members, std::string_view name) {
  element value;
  if (members.at_key(name).get(value) != simdjson::SUCCESS) return std::nullopt;
  switch (value.type()) {
    case element_type::STRING: return std::string(std::string_view(value));
    case element_type::INT64: return std::to_string(std::int64_t(value));
    case element_type::UINT64: return std::to_string(std::uint64_t(value));
    case element_type::DOUBLE: return fmt::format("{}", double(value));
    default: return std::nullopt;
  }
}

// The "size" member with any fraction cut off; 0 when it is not a number.
std::int64_t MemberSize(simdjson::dom::object members) {
  element value;
  if (members.at_key("size").get(value) != simdjson::SUCCESS || KindOf(value) != "number") return 0;
  switch (value.type()) {
    case element_type::INT64: return std::int64_t(value);
    case element_type::UINT64: return static_cast<std::int64_t>(std::uint64_t(value));
    default: {
      const double d = double(value);
      // Out of range is no size a real archive has; 0 makes the archive check fail.
      if (!(d > -9.2e18 && d < 9.2e18)) return 0;
      return static_cast<std::int64_t>(d);
    }
  }
}

// The size recorded for a package that is present and matches `patch`, or nullopt when the
// package is to be built. Present means: metadata.json reads as an object whose channel,
// product, exclusions and version equal the record's, and the archive it names lies beside it
// with the recorded size. Without that last check a deleted or truncated archive would count as
// a package and never come back.
std::optional<std::int64_t> ExistingPackage(const std::string& officeOutPath, const std::string& metadataPath,
                                            const ThirdPartyPatchDetail& patch) {
  std::error_code ec;
  const std::uintmax_t metaSize = fs::file_size(metadataPath, ec);
  if (ec || metaSize == 0) return std::nullopt;
  simdjson::dom::parser parser;
  element root;
  if (parser.load(metadataPath).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) return std::nullopt;

  const std::pair<std::string_view, const std::string*> expected[] = {
      {"channel", &patch.Channel},
      {"product_id", &patch.ProductReleaseID},
      {"exclude_apps", &patch.ExcludeApps},
      {"latest_version", &patch.LatestVersion},
  };
  for (const auto& [name, value] : expected) {
    if (MemberText(members, name) != *value) return std::nullopt;
  }

  const std::int64_t size = MemberSize(members);
  std::string_view archiveName;
  if (members.at_key("filename").get(archiveName) != simdjson::SUCCESS || !io::CheckPlainName(archiveName)) {
    return std::nullopt;
  }
  const fs::path archive = fs::path(officeOutPath) / fs::path(std::string(archiveName));
  if (!fs::is_regular_file(archive, ec)) return std::nullopt;
  const std::uintmax_t archiveSize = fs::file_size(archive, ec);
  if (ec || static_cast<std::int64_t>(archiveSize) != size) return std::nullopt;
  return size;
}

// GETs `url` into `target` through its resume state, renamed only once the whole body arrived,
// so a broken transfer never lies under the file's name (nor in the archive) and the next
// attempt, in this run or the next, continues it. Gives the bytes of the file. `inNewFolder`:
// the target's folder was made by this run, which fetches each name once, so no kept bytes can
// lie there. The working folder's stale temporaries are swept once per package, not here: a
// listing per file made a package of many files cost the square of their number.
Result<std::uint64_t> FetchFile(net::HttpClient& client, const std::string& url, const fs::path& target,
                                       bool inNewFolder) {
  auto fetched = fetchResumable(client, url, url, target, FetchDigest::None, {}, inNewFolder);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const std::uint64_t bytes = fetched->file.Size();
  if (auto committed = fetched->file.Commit(); !committed) {
    return Wrap(std::move(committed.error()), "failed to write to file {}", target.string());
  }
  return bytes;
}

// Where one list entry is stored below the working folder, or why it is not fetched at all.
struct EntryPlace {
  std::vector<std::string> pieces;  // folders, capitalised, empty and "." pieces left out
  std::optional<std::string> unsafe;
};

EntryPlace PlaceEntry(const OfficeMetaFile& file) {
  EntryPlace place;
  std::string_view rest = file.RelativePath;
  while (true) {
    const std::size_t slash = rest.find('\\');
    std::string piece(rest.substr(0, slash));
    // The package's folders are capitalised (Office/Data), whatever case the list writes them in.
    if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    if (!piece.empty() && piece != ".") {
      if (auto plain = io::CheckPlainName(piece); !plain) {
        place.unsafe = "its path would leave the package folder: " + plain.error().text();
        return place;
      }
      place.pieces.push_back(std::move(piece));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (auto plain = io::CheckPlainName(file.Name); !plain) {
    place.unsafe = "its path would leave the package folder: " + plain.error().text();
    return place;
  }
  // A listed file named like the tool's own kept bytes or temporaries would be taken for them
  // and swept away; one too long for their suffix would fail only half-way.
  if (auto usable = io::CheckResumableName(file.Name); !usable) {
    place.unsafe = usable.error().text();
    return place;
  }
  // The package's own files at the top are not the list's to replace.
  if (place.pieces.empty() && (text::EqualsIgnoreCase(file.Name, "config.xml") ||
                               text::EqualsIgnoreCase(file.Name, "setup.exe"))) {
    place.unsafe = fmt::format("it would replace the package's own {}", file.Name);
    return place;
  }
  const std::string scheme = text::AsciiLowered(file.Url.substr(0, file.Url.find(':')));
  if (file.Url.find(':') == std::string::npos || (scheme != "http" && scheme != "https")) {
    place.unsafe = "only http and https addresses are fetched";
  }
  return place;
}

std::string OfficeMetadata(const ThirdPartyPatchDetail& patch, const std::string& zipName, const std::string& sha256,
                           std::int64_t size, std::time_t now) {
  text::JsonObject meta;
  meta.Set("analog_id", patch.ID)
      .Set("architecture", patch.Architecture)
      .Set("channel", patch.Channel)
      .Set("exclude_apps", patch.ExcludeApps)
      .Set("filename", zipName)
      .Set("language", patch.Language)
      .Set("last_updated", text::FormatRFC3339Local(now))
      .Set("latest_version", patch.LatestVersion)
      .Set("product_id", patch.ProductReleaseID)
      .Set("product_name", patch.ProductName)
      // A release date that cannot be read is recorded as 0 rather than failing a built package.
      .Set("release_date", releaseEpoch(patch).Seconds)
      .Set("sha256", sha256)
      .Set("signature", patch.Signature)
      .Set("size", size);
  return meta.Render();
}

// The working folder with config.xml in it, and nothing in it that a killed run left half-written.
Status PrepareWorkingFolder(const std::string& tempDir, const ThirdPartyPatchDetail& patch) {
  if (auto made = io::CreateDirectories(tempDir, 0755); !made) {
    return Wrap(made.error(), "failed to create directory {}", tempDir);
  }
  // Temporaries of a killed run would otherwise be packed with the files. One sweep before
  // anything is written here: every temporary this run makes is its own and goes by itself.
  io::RemoveTemporariesBelow(tempDir);
  if (auto generated = GenerateOfficeConfig(io::JoinPath({tempDir, "config.xml"}), officeConfigValues(patch));
      !generated) {
    return Wrap(generated.error(), "failed to generate Office config");
  }
  return {};
}

// How the fetches of one package went. A file that cannot be fetched is warned about and
// counted; the package is judged once all were tried.
struct FetchTally {
  int tried = 0;
  int failed = 0;
  std::int64_t officeBytes = 0;  // of the listed Office files, the deployment tool left out

  // Counts one file and fetches it; its bytes, or nullopt once the failure is told.
  std::optional<std::uint64_t> Fetch(net::HttpClient& client, const std::string& url, const fs::path& target,
                                     bool inNewFolder) {
    ++tried;
    auto fetched = FetchFile(client, url, target, inNewFolder);
    if (!fetched) {
      console::Warning("Failed to download {}: {}", url, fetched.error());
      ++failed;
      return std::nullopt;
    }
    return *fetched;
  }
};

// The file list of the package's channel, version, architecture and language.
Result<OfficeMetaData> FetchFileList(const OfficeSources& sources, const ThirdPartyPatchDetail& patch) {
  const std::string metaDataUrl = officeFileListUrl(sources.fileListUrl, patch.Channel,
                                                    officeArchitecture(patch.Architecture), patch.LatestVersion,
                                                    officeLanguage(patch.Language));
  // Its own time limit, the same trust anchors: an inspecting proxy's root must hold here too.
  net::HttpClient listClient(sources.fileListTimeout, sources.client.anchors(), sources.client.transferFloor());
  listClient.UseProxies(sources.client.proxies());
  return fetchOfficeFileList(listClient, metaDataUrl);
}

// The folder below `tempDir` that an entry of the list names, or nullopt (with a warning) for an
// entry that is skipped.
std::optional<fs::path> EntryFolder(const OfficeMetaFile& file, const std::string& tempDir, OfficeEntryNames& names) {
  EntryPlace place = PlaceEntry(file);
  if (!place.unsafe) {
    if (auto claimed = names.Claim(place.pieces, file.Name); !claimed) place.unsafe = claimed.error().text();
  }
  if (place.unsafe) {
    console::Warning("Skipping Office file {}: {}", file.Url, *place.unsafe);
    return std::nullopt;
  }
  fs::path folder(tempDir);
  for (const std::string& piece : place.pieces) folder /= piece;
  return folder;
}

// Fetches every listed file that is safe to store into its folder below `tempDir`.
void FetchListedFiles(net::HttpClient& client, const OfficeMetaData& list, const std::string& tempDir,
                      FetchTally& tally) {
  OfficeEntryNames names;
  // The folders made or found so far, each with whether this run made it: thousands of files
  // share a few folders, which need making only once.
  std::unordered_map<std::string, bool> folders;
  for (const OfficeMetaFile& file : list.Files) {
    // The files not yet fetched are left for the next run, which continues the package.
    if (io::InterruptRequested()) {
      ++tally.tried;
      ++tally.failed;
      return;
    }
    const auto folder = EntryFolder(file, tempDir, names);
    if (!folder) continue;
    const std::string folderText = folder->string();
    console::Debug("Downloading {} to {}", file.Url, folderText);
    auto known = folders.find(folderText);
    if (known == folders.end()) {
      auto made = io::CreateDirectories(*folder, 0755);
      if (!made) {
        console::Warning("Failed to create directory for {}: {}", folderText, made.error());
        ++tally.tried;
        ++tally.failed;
        continue;
      }
      known = folders.emplace(folderText, *made).first;
    }
    if (auto bytes = tally.Fetch(client, file.Url, *folder / file.Name, known->second)) {
      tally.officeBytes += static_cast<std::int64_t>(*bytes);
    }
  }
}

// The package archive made of the whole working folder, which then goes.
struct PackedArchive {
  std::string sha256;
  std::int64_t size = 0;
};

Result<PackedArchive> PackWorkingFolder(const std::string& tempDir, const std::string& zipPath) {
  // Every listed file arrived, so bytes kept for resuming belong to files no longer listed.
  io::RemoveResumeStateBelow(tempDir);
  io::RemoveStaleTemporaries(zipPath);
  PackedArchive packed;
  // The ZIP writer streams to a temporary name of its own and renames it whole when finished.
  // Nothing else may hold a file open under that name: Windows refuses to rename over an open file.
  if (auto zipped = archive::ZipFolder(tempDir, zipPath, &packed.sha256); !zipped) {
    return Wrap(zipped.error(), "failed to create ZIP file");
  }
  if (packed.sha256.empty()) {
    auto hashed = crypto::GenerateSHA256(zipPath);
    if (!hashed) return Wrap(hashed.error(), "failed to compute SHA256 for {}", zipPath);
    packed.sha256 = *hashed;
  }
  std::error_code ec;
  const std::uintmax_t zipSize = fs::file_size(zipPath, ec);
  if (ec) return Wrap(Fault(ec.message()), "failed to stat {}", zipPath);
  packed.size = static_cast<std::int64_t>(zipSize);
  io::RemoveTree(tempDir);  // a leftover working folder costs only space
  return packed;
}

}  // namespace

std::string officeLanguage(std::string_view language) {
  std::string lang = text::AsciiLowered(text::TrimSpace(language));
  if (lang.empty() || lang == "n/a") return "en-us";
  return lang;
}

std::string officeArchitecture(std::string_view architecture) {
  std::string arch = text::AsciiLowered(text::TrimSpace(architecture));
  if (arch == "32-bit") return "86";
  if (arch == "64-bit") return "64";
  return arch;
}

std::string officeClientEdition(std::string_view architecture) {
  return architecture == "86" ? std::string("32") : std::string(architecture);
}

OfficeConfigValues officeConfigValues(const ThirdPartyPatchDetail& patch) {
  return {
      {"OfficeClientEdition", officeClientEdition(officeArchitecture(patch.Architecture))},
      {"Version", patch.LatestVersion},
      {"Channel", patch.Channel},
      {"ProductID", patch.ProductReleaseID},
      {"LanguageID", officeLanguage(patch.Language)},
      {"ExcludeApps", patch.ExcludeApps},
  };
}

std::string officeZipName(const ThirdPartyPatchDetail& patch) {
  std::string patchName = patch.ProductName;
  for (char& c : patchName) {
    if (c == ' ') c = '_';
  }
  return text::AsciiLowered(fmt::format("{}_{}_{}.zip", patchName, patch.Channel, patch.LatestVersion));
}

DownloadOutcome downloadOfficePackage(const PatchFolder& folder, const ThirdPartyPatchDetail& patch,
                                      const OfficeSources& sources) {
  const std::string& officeOutPath = folder.Path;
  // From catalogue text; refused before anything is fetched.
  const std::string zipName = officeZipName(patch);
  if (auto plain = io::CheckPlainName(zipName); !plain) {
    return DownloadOutcome::Failure(Fault("invalid Office package name", plain.error()));
  }
  if (auto made = io::CreateDirectories(officeOutPath, 0755); !made) {
    return DownloadOutcome::Failure(Fault(fmt::format("failed to create directory {}", officeOutPath), made.error()));
  }
  const std::string metadataPath = io::JoinPath({officeOutPath, "metadata.json"});
  if (auto size = ExistingPackage(officeOutPath, metadataPath, patch)) {
    return DownloadOutcome::Present(fmt::format("Office package already exists: {}", officeOutPath), *size,
                                    folder.Relative, zipName);
  }

  const std::string officeOutPathTemp = io::JoinPath({officeOutPath, "temp"});
  if (auto prepared = PrepareWorkingFolder(officeOutPathTemp, patch); !prepared) {
    return DownloadOutcome::Failure(prepared.error());
  }
  FetchTally tally;
  tally.Fetch(sources.client, officeServiceUrl(sources.cdnUrl, kSetupToolPath),
              fs::path(officeOutPathTemp) / "setup.exe", false);
  auto list = FetchFileList(sources, patch);
  if (!list) return DownloadOutcome::Failure(list.error());
  // The deployment tool and config.xml alone install nothing: such a package would be signed
  // here and refused only on the far side of the air gap. A list of null reads as empty.
  if (list->Files.empty()) return DownloadOutcome::Failure(Fault("Office file list is empty"));

  const auto start = sources.clock();
  console::Info("Downloading office packages...\n");
  const int triedBefore = tally.tried;
  FetchListedFiles(sources.client, *list, officeOutPathTemp, tally);
  const std::chrono::nanoseconds duration = sources.clock() - start;
  // A package without the deployment tool or with files missing installs nowhere, and that
  // would show only on the far side of the air gap. The fetched files stay for the next run.
  if (tally.failed > 0) {
    return DownloadOutcome::Failure(
        Fault(fmt::format("Office package incomplete: {} of {} files failed", tally.failed, tally.tried)));
  }
  if (tally.tried == triedBefore) {
    return DownloadOutcome::Failure(
        Fault("Office file list names no file that can be stored: every entry was skipped"));
  }

  const std::string zipPath = io::JoinPath({officeOutPath, zipName});
  auto packed = PackWorkingFolder(officeOutPathTemp, zipPath);
  if (!packed) return DownloadOutcome::Failure(packed.error());
  const std::time_t now = std::chrono::system_clock::to_time_t(sources.clock());
  const std::string metadata = OfficeMetadata(patch, zipName, packed->sha256, packed->size, now);
  if (auto written = io::WriteFileAtomic(metadataPath, metadata); !written) {
    return DownloadOutcome::Failure(
        Fault(fmt::format("failed to write metadata to {}", metadataPath), written.error()), duration);
  }
  return DownloadOutcome::Success(fmt::format("Successfully downloaded Office package to {}", zipPath),
                                  tally.officeBytes, duration, folder.Relative, zipName);
}

}  // namespace pelko
