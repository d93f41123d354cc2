#pragma once

// The records of the vendor's patch catalogue files. Every field may be absent from the
// file; an absent or null key leaves the field empty.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelko {

// A JSON object read as a map. Members keep the order of the file; a key that occurs
// again replaces the earlier member and takes the position of its last occurrence.
template <class V>
class CatalogueMap {
 public:
  using Member = std::pair<std::string, V>;

  class const_iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using reference = const Member&;
    using pointer = const Member*;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    reference operator*() const { return *(*it_); }
    pointer operator->() const { return &*(*it_); }
    const_iterator& operator++() {
      ++it_;
      SkipErased();
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }

   private:
    friend class CatalogueMap;
    using Inner = typename std::deque<std::optional<Member>>::const_iterator;
    const_iterator(Inner it, Inner end) : it_(it), end_(end) { SkipErased(); }
    void SkipErased() {
      while (it_ != end_ && !it_->has_value()) ++it_;
    }
    Inner it_{};
    Inner end_{};
  };

  CatalogueMap() = default;
  CatalogueMap(const CatalogueMap& other) { *this = other; }
  CatalogueMap& operator=(const CatalogueMap& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& [key, value] : other) Set(key, value);
    return *this;
  }
  CatalogueMap(CatalogueMap&&) noexcept = default;
  CatalogueMap& operator=(CatalogueMap&&) noexcept = default;

  // Stores `value` under `key`, replacing and moving to the end any member of that key.
  void Set(std::string key, V value) {
    Erase(key);
    slots_.emplace_back(Member{std::move(key), std::move(value)});
    index_.emplace(std::string_view(slots_.back()->first), slots_.size() - 1);
    ++size_;
  }
  // Removes the member of `key`, if any.
  void Erase(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    std::size_t slot = found->second;
    index_.erase(found);  // before the slot's key, which the index points into, goes away
    slots_[slot].reset();
    --size_;
  }
  // The value stored under `key` (exact text), or nullptr.
  const V* Find(std::string_view key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &slots_[found->second]->second;
  }
  V* Find(std::string_view key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &slots_[found->second]->second;
  }
  // Takes every member out, in order, leaving the map empty.
  std::vector<Member> Drain() {
    std::vector<Member> members;
    members.reserve(size_);
    for (auto& slot : slots_) {
      if (slot) members.push_back(std::move(*slot));
    }
    clear();
    return members;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    index_.clear();
    slots_.clear();
    size_ = 0;
  }
  const_iterator begin() const { return const_iterator(slots_.begin(), slots_.end()); }
  const_iterator end() const { return const_iterator(slots_.end(), slots_.end()); }

 private:
  // A deque never relocates its elements, so the index can view the keys it holds.
  std::deque<std::optional<Member>> slots_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::size_t size_ = 0;
};

// Describes a catalogue file; read but not used by any lookup.
struct Header {
  std::string Name;
  std::int64_t Timestamp = 0;
  std::string Time;
  std::string Copyright;
  std::string Version;
  std::string SchemaVersion;
  std::string Description;
};

// The fields common to both kinds of patch record; in the file they stand beside the
// record's own keys.
struct PatchDetail {
  std::string SchemaVersion;
  std::string ProductName;
  std::string ReleaseNoteLink;
  std::string ReleaseDate;  // mm/dd/yyyy
  std::string Title;
  std::string Description;
  std::string RequiresReboot;
  std::vector<std::string> Vulnerabilities;
  std::vector<std::string> Architectures;
};

// One downloadable file.
struct DownloadLink {
  std::string Link;  // application links may hold the "<marvek_token>" placeholder
  std::string Architecture;
  std::string Language;  // empty: the record's LanguageDefault
  std::string SHA1;
  std::string SHA256;
};

// One operating-system patch. The lookup returns copies whose Tag is the filter's.
struct OSPatchDetail : PatchDetail {
  std::string ID;  // analog id
  std::int64_t KBID = 0;
  std::string Severity;
  pelko::DownloadLink DownloadLink;
  std::vector<std::string> OSInfo;
  std::string Vendor;
  std::string Category;
  std::string Tag;
};

// One application patch. The lookup returns copies with Signature, Language,
// Architecture, DownloadLink, SHA256, Channel, ProductReleaseID, ExcludeApps, Extension,
// Title and (Office) ProductName set from the filter and the chosen installer.
struct ThirdPartyPatchDetail : PatchDetail {
  std::string Signature;
  std::string Language;
  std::string Architecture;
  std::string DownloadLink;  // a plain URL here, unlike OSPatchDetail's
  std::string SHA256;
  std::int64_t ID = 0;
  std::string EULALink;
  std::vector<pelko::DownloadLink> DownloadLinks;
  std::string LanguageDefault;
  std::string LatestVersion;
  std::string RequiresUninstallFirst;
  std::int64_t FreshInstallable = 0;
  std::string Channel;
  std::string ProductReleaseID;
  std::string ExcludeApps;
  std::string Extension;
};

// Ties an application patch (PatchID) to product signatures.
struct PatchAssociationDetail {
  std::int64_t ID = 0;
  bool IsLatest = false;
  std::int64_t V4PID = 0;
  std::vector<std::int64_t> V4Signatures;
  std::int64_t PatchID = 0;
  std::string Title;
  std::string SchemaVersion;
  std::string OSDeny;
  std::string ChannelPattern;  // "0" or empty: no pattern
  std::string Arch;
};

// One element of the catalogue's "tarvin" array.
struct TarvinEntryPatchSystem {
  pelko::Header Header;
  CatalogueMap<OSPatchDetail> PatchSystemAggregation;          // keyed by analog id (UUID text)
  CatalogueMap<ThirdPartyPatchDetail> PatchAggregation;        // keyed by decimal patch id
  CatalogueMap<PatchAssociationDetail> PatchAssociation;       // searched first
  CatalogueMap<PatchAssociationDetail> PatchAssociationV1_1;   // searched second
  CatalogueMap<PatchAssociationDetail> PatchAssociationV1_2;   // searched third
};

// The top-level object of each of the three catalogue files.
struct CatalogueFile {
  std::vector<TarvinEntryPatchSystem> Tarvin;
};

}  // namespace pelko
