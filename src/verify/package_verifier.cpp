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
#include "verify/office_content.h"
#include "verify/patch_content.h"
#include "verify/zip_check.h"
#include "verify/zip_directory.h"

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

// Takes a member as it is inflated: its SHA-256, and its entries checked against the
// directory read from its tail, each handed to the patch archive's content check.
class DigestSink : public MemberSink {
 public:
  DigestSink(const ZipDirectory* inner, PatchContentCheck* content) : inner_(inner), content_(content) {}

  void Begin(const std::string&, std::uint64_t) override {
    hasher_.emplace(crypto::Hasher::Sha256());
    if (inner_ != nullptr) check_.emplace(*inner_, content_);
  }
  void Data(std::string_view bytes) override {
    hasher_->Update(bytes);
    if (check_) check_->Feed(bytes);
  }
  void End(const Status&) override {
    digest = hasher_->HexDigest();
    if (check_) entries = check_->Finish();
  }

  Result<std::string> digest = Fail("not read");
  Result<std::size_t> entries = Fail("not read");

 private:
  const ZipDirectory* inner_;
  PatchContentCheck* content_;
  std::optional<crypto::Hasher> hasher_;
  std::optional<ZipStreamCheck> check_;
};

// Hands the bytes of one entry of the patch archive to an Office archive check.
class OfficeSink : public MemberSink {
 public:
  OfficeSink(std::string name, OfficeArchiveCheck& office) : name_(std::move(name)), office_(office) {}
  void Begin(const std::string& name, std::uint64_t) override { wanted_ = name == name_; }
  void Data(std::string_view bytes) override {
    if (wanted_) office_.Feed(bytes);
  }
  void End(const Status&) override { wanted_ = false; }

 private:
  std::string name_;
  OfficeArchiveCheck& office_;
  bool wanted_ = false;
};

// Passes a member's bytes on to a check of the archive it is.
class StreamSink : public MemberSink {
 public:
  explicit StreamSink(ZipStreamCheck& check) : check_(check) {}
  void Begin(const std::string&, std::uint64_t) override {}
  void Data(std::string_view bytes) override { check_.Feed(bytes); }
  void End(const Status&) override {}

 private:
  ZipStreamCheck& check_;
};

// Checks member `index` of the package archive, listed in the manifest with `listed`'s size
// and digest. An inner directory is known before any of its entries is inflated: the member's
// tail is read first (straight from the file for a stored member, as the tool writes archives
// of incompressible installers; else by inflating it, no further than its listed size), then
// the whole member for its digest and its entries, and for an Office package once more for the
// Office archive inside it, whose directory was kept in that read.
void CheckMember(ArchiveFile& file, const ZipDirectory& directory, std::size_t index, const Listed& listed,
                 std::vector<CheckLine>& lines) {
  const std::string name = ShownName(directory.Entries[index].Name);
  auto add = [&lines]<class... Args>(Outcome outcome, fmt::format_string<Args...> format, Args&&... args) {
    lines.push_back({outcome, fmt::format(format, std::forward<Args>(args)...)});
  };
  auto failedRead = [&](const Status& read) { add(Outcome::Failed, "member {}: {}", name, read.error()); };

  ArchiveTail tail;
  if (auto read = file.ReadEntryTail(directory, index, tail); !read) return failedRead(read);
  const Result<ZipDirectory> inner = tail.Directory(NameForm::Flat);
  const ZipDirectory none;
  PatchContentCheck content(name, inner ? *inner : none);
  DigestSink digest(inner ? &*inner : nullptr, &content);
  if (auto read = file.ReadEntry(directory, index, digest); !read) return failedRead(read);
  if (!digest.digest || !text::EqualsIgnoreCase(*digest.digest, listed.Sha256)) {
    add(Outcome::Failed, "member {}: SHA-256 {}, the manifest lists {}", name, digest.digest.value_or("?"),
        listed.Sha256);
  } else {
    add(Outcome::Ok, "member {}: {} bytes, SHA-256 as listed, CRC-32 read", name, listed.Size);
  }
  if (!inner) return add(Outcome::Failed, "inner archive {}: {}", name, inner.error());
  if (!digest.entries) return add(Outcome::Failed, "inner archive {}: {}", name, digest.entries.error());
  add(Outcome::Ok, "inner archive {}: {} entries, CRC-32 of each read", name, *digest.entries);

  if (auto officeName = content.OfficeArchive()) {
    const Result<ZipDirectory> officeDirectory = content.OfficeDirectory();
    if (!officeDirectory) {
      OfficeFindings findings;
      findings.Archive = std::unexpected(officeDirectory.error());
      content.SetOffice(std::move(findings));
    } else {
      OfficeArchiveCheck office(*officeDirectory);
      OfficeSink pick(*officeName, office);
      ZipStreamCheck patch(*inner, &pick);
      StreamSink stream(patch);
      if (auto read = file.ReadEntry(directory, index, stream); !read) return failedRead(read);
      content.SetOffice(office.Finish());
    }
  }
  for (auto& line : content.Lines()) lines.push_back(std::move(line));
}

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

Outcome CheckSignature(const std::string& manifestBytes, const PublicKey& key, Checks& checks) {
  SignedParts parts = SplitSignature(manifestBytes);
  if (!parts.Signature) {
    checks.Failed("signature: the manifest does not end with a \"signature:\" line");
    return Outcome::Failed;
  }
  if (*parts.Signature == "ERROR") {
    checks.Unsigned("signature: ERROR, the package was made without a usable signing key");
    return Outcome::Unsigned;
  }
  if (auto verified = key.Verify(parts.Canonical, *parts.Signature); !verified) {
    checks.Failed("signature: {} (the manifest was changed, or signed with another key)", verified.error());
    return Outcome::Failed;
  }
  checks.Ok("signature: verified");
  return Outcome::Ok;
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
  const Outcome signature = CheckSignature(*bytes, key, checks);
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
      if (!added) checks.Failed("manifest: lists {} more than once", ShownName(e.Name.Value));
    }
  };
  list(manifest->WindowsOSInstaller);
  list(manifest->WindowsAppInstaller);

  fs::path archive = manifestPath;
  archive.replace_extension(".zip");
  std::string archiveName = archive.filename().string();
  // Only a manifest signed with the key vouches for the sizes that bound the reading: the
  // archive of any other may cost without end, and is not opened.
  if (signature == Outcome::Unsigned) {
    checks.Unsigned("package archive {}: not read, the manifest is not signed", archiveName);
    return finish();
  }
  if (signature != Outcome::Ok) {
    checks.Failed("package archive {}: not read, the manifest's signature did not verify", archiveName);
    return finish();
  }
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) {
    checks.Failed("package archive {}: does not exist", archiveName);
    for (const auto& [name, entry] : listed) checks.Failed("listed {}: not checked, no package archive", ShownName(name));
    return finish();
  }

  // The digest of the whole file is taken on a thread of its own while the members are
  // inflated; the second read comes from the page cache.
  Result<std::string> archiveDigest = Fail("not computed");
  std::thread hashing([&] { archiveDigest = crypto::GenerateSHA256(archive); });
  std::vector<CheckLine> memberChecks;
  Status read;
  auto file = ArchiveFile::Open(archive);
  auto directory = file ? file->Directory(NameForm::Flat) : Result<ZipDirectory>(std::unexpected(file.error()));
  if (!directory) {
    read = std::unexpected(directory.error());
  } else {
    // Every member is matched with the manifest before any is inflated: one not listed, or of
    // another size than listed, is not read at all.
    for (std::size_t i = 0; i < directory->Entries.size(); ++i) {
      const ZipEntry& member = directory->Entries[i];
      auto entry = listed.find(member.Name);
      if (entry == listed.end()) {
        memberChecks.push_back({Outcome::Failed, fmt::format("member {}: in the package archive but not listed in "
                                                             "the manifest",
                                                             ShownName(member.Name))});
        continue;
      }
      entry->second.Seen = true;
      if (static_cast<std::int64_t>(member.Size) != entry->second.Size) {
        memberChecks.push_back({Outcome::Failed, fmt::format("member {}: {} bytes, the manifest lists {}",
                                                             ShownName(member.Name), member.Size, entry->second.Size)});
        continue;
      }
      CheckMember(*file, *directory, i, entry->second, memberChecks);
    }
  }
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
    if (!entry.Seen) checks.Failed("listed {}: not in the package archive", ShownName(name));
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
