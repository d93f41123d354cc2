#include "verify/package_verifier.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "crypto/digest.h"
#include "io/platform.h"
#include "text/ascii.h"
#include "verify/manifest_reader.h"
#include "verify/patch_content.h"
#include "verify/zip_check.h"

namespace pelko::verify {
namespace {

namespace fs = std::filesystem;

// Manifests run to kilobytes; the cap keeps memory bounded whatever file is named.
constexpr std::uintmax_t kMaxManifestSize = 16u << 20;

Result<std::string> ReadSmallFile(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return Fail("cannot read it: {}", ec.message());
  if (size > kMaxManifestSize) return Fail("{} bytes, larger than any manifest", size);
  std::FILE* file = io::OpenFile(path, "rb");
  if (file == nullptr) return Fail("cannot read it: {}", io::SystemErrorText(errno));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Fail("cannot read it: read error");
  bytes.resize(got);
  return bytes;
}

struct Listed {
  std::int64_t Size = 0;
  std::string Sha256;
  bool Seen = false;
};

// Takes the members of the package archive as they are inflated and checks each against the
// manifest and, as an archive itself, through its own entries and what they hold.
class PackageSink : public MemberSink {
 public:
  PackageSink(std::map<std::string, Listed>& listed, std::vector<CheckLine>& checks)
      : listed_(listed), checks_(checks) {}

  void Begin(const std::string& name, std::uint64_t) override {
    name_ = name;
    bytes_ = 0;
    hasher_.emplace(crypto::Hasher::Sha256());
    inner_.reset();
    content_.emplace(name);
    inner_.emplace(&*content_);
  }

  void Data(std::string_view bytes) override {
    hasher_->Update(bytes);
    inner_->Feed(bytes);
    bytes_ += bytes.size();
  }

  void End(const Status& integrity) override {
    auto digest = hasher_->HexDigest();
    auto inner = inner_->Finish();
    auto entry = listed_.find(name_);
    if (!integrity) {
      Add(Outcome::Failed, "member {}: {}", name_, integrity.error());
      if (entry != listed_.end()) entry->second.Seen = true;
      return;
    }
    if (entry == listed_.end()) {
      Add(Outcome::Failed, "member {}: in the package archive but not listed in the manifest", name_);
      return;
    }
    if (entry->second.Seen) {
      Add(Outcome::Failed, "member {}: appears more than once in the package archive", name_);
      return;
    }
    entry->second.Seen = true;
    if (static_cast<std::int64_t>(bytes_) != entry->second.Size) {
      Add(Outcome::Failed, "member {}: {} bytes, the manifest lists {}", name_, bytes_, entry->second.Size);
    } else if (!digest || !text::EqualsIgnoreCase(*digest, entry->second.Sha256)) {
      Add(Outcome::Failed, "member {}: SHA-256 {}, the manifest lists {}", name_, digest.value_or("?"),
          entry->second.Sha256);
    } else {
      Add(Outcome::Ok, "member {}: {} bytes, SHA-256 as listed, CRC-32 read", name_, bytes_);
    }
    if (inner) {
      Add(Outcome::Ok, "inner archive {}: {} entries, CRC-32 of each read", name_, *inner);
      for (auto& line : content_->Lines()) checks_.push_back(std::move(line));
    } else {
      Add(Outcome::Failed, "inner archive {}: {}", name_, inner.error());
    }
  }

 private:
  template <class... Args>
  void Add(Outcome outcome, fmt::format_string<Args...> format, Args&&... args) {
    checks_.push_back({outcome, fmt::format(format, std::forward<Args>(args)...)});
  }

  std::map<std::string, Listed>& listed_;
  std::vector<CheckLine>& checks_;
  std::string name_;
  std::uint64_t bytes_ = 0;
  std::optional<crypto::Hasher> hasher_;
  // Declared before the check that feeds it, so that it outlives it.
  std::optional<PatchContentCheck> content_;
  std::optional<ZipStreamCheck> inner_;
};

class Checks {
 public:
  explicit Checks(std::vector<CheckLine>& lines) : lines_(lines) {}
  template <class... Args>
  void Ok(fmt::format_string<Args...> format, Args&&... args) {
    lines_.push_back({Outcome::Ok, fmt::format(format, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void Failed(fmt::format_string<Args...> format, Args&&... args) {
    lines_.push_back({Outcome::Failed, fmt::format(format, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void Unsigned(fmt::format_string<Args...> format, Args&&... args) {
    lines_.push_back({Outcome::Unsigned, fmt::format(format, std::forward<Args>(args)...)});
  }

 private:
  std::vector<CheckLine>& lines_;
};

void CheckSignature(const std::string& manifestBytes, const PublicKey& key, Checks& checks) {
  SignedParts parts = SplitSignature(manifestBytes);
  if (!parts.Signature) {
    checks.Failed("signature: the manifest does not end with a \"signature:\" line");
  } else if (*parts.Signature == "ERROR") {
    checks.Unsigned("signature: ERROR, the package was made without a usable signing key");
  } else if (auto verified = key.Verify(parts.Canonical, *parts.Signature); !verified) {
    checks.Failed("signature: {} (the manifest was changed, or signed with another key)", verified.error());
  } else {
    checks.Ok("signature: verified");
  }
}

}  // namespace

PackageReport VerifyPackage(const fs::path& manifestPath, const PublicKey& key) {
  PackageReport report;
  report.manifestPath = manifestPath;
  Checks checks(report.checks);
  auto finish = [&report]() -> PackageReport {
    for (const auto& c : report.checks) {
      if (c.outcome == Outcome::Failed) report.verdict = Outcome::Failed;
      if (c.outcome == Outcome::Unsigned && report.verdict == Outcome::Ok) report.verdict = Outcome::Unsigned;
    }
    return report;
  };

  auto bytes = ReadSmallFile(manifestPath);
  if (!bytes) {
    checks.Failed("manifest: {}", bytes.error());
    return finish();
  }
  CheckSignature(*bytes, key, checks);
  auto manifest = ParseManifest(NormalizeLineEnds(*bytes));
  if (!manifest) {
    checks.Failed("manifest: not a package manifest: {}", manifest.error());
    return finish();
  }
  if (manifest->SchemaVersion != 1) {
    checks.Failed("manifest: schema_version {}, only 1 is known", manifest->SchemaVersion);
    return finish();
  }
  std::map<std::string, Listed> listed;
  auto list = [&](const auto& entries) {
    for (const auto& e : entries) {
      auto [it, added] = listed.try_emplace(e.Name.Value, Listed{e.Size, e.HashSHA256.Value});
      if (!added) checks.Failed("manifest: lists {} more than once", e.Name.Value);
    }
  };
  list(manifest->WindowsOSInstaller);
  list(manifest->WindowsAppInstaller);

  fs::path archive = manifestPath;
  archive.replace_extension(".zip");
  std::string archiveName = archive.filename().string();
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) {
    checks.Failed("package archive {}: does not exist", archiveName);
    for (const auto& [name, entry] : listed) checks.Failed("listed {}: not checked, no package archive", name);
    return finish();
  }

  // The digest of the whole file is taken on a thread of its own while the members are
  // inflated; the second read comes from the page cache.
  Result<std::string> archiveDigest = Fail("not computed");
  std::thread hashing([&] { archiveDigest = crypto::GenerateSHA256(archive); });
  std::vector<CheckLine> memberChecks;
  PackageSink sink(listed, memberChecks);
  Status read = ReadArchive(archive, sink);
  hashing.join();

  std::uintmax_t archiveSize = fs::file_size(archive, ec);
  if (!archiveDigest) {
    checks.Failed("package archive {}: {}", archiveName, archiveDigest.error());
  } else if (manifest->SHA256.empty()) {
    checks.Failed("package archive {}: the manifest lists no hash_sha256 for it", archiveName);
  } else if (!text::EqualsIgnoreCase(*archiveDigest, manifest->SHA256)) {
    checks.Failed("package archive {}: SHA-256 {}, the manifest lists {}", archiveName, *archiveDigest,
                  manifest->SHA256);
  } else {
    checks.Ok("package archive {}: {} bytes, SHA-256 as listed", archiveName, archiveSize);
  }
  if (!read) checks.Failed("package archive {}: {}", archiveName, read.error());
  report.checks.insert(report.checks.end(), memberChecks.begin(), memberChecks.end());
  for (const auto& [name, entry] : listed) {
    if (!entry.Seen) checks.Failed("listed {}: not in the package archive", name);
  }
  return finish();
}

Result<std::vector<fs::path>> FindManifests(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!fs::exists(status)) return Fail("does not exist");
  if (!fs::is_directory(status)) return std::vector<fs::path>{path};
  std::vector<fs::path> found;
  fs::recursive_directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".yml" && it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) return Fail("cannot be read: {}", ec.message());
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace pelko::verify
