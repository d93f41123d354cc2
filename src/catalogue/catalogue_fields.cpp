/*
 * Turns catalogue JSON into records through compile-time tables that pair a JSON key with the code
 * that reads it. decodeCatalogueText first tries the windowed read and, when that gives no result,
 * decodes the whole document from its top-level record downwards. The predicates built from
 * CatalogueParts decide which map records are kept, and both the tables and the EntryMaps list use
 * them. EntryMaps additionally lets a single map be read into one entry, moved to another, or
 * merged with it when the same keys may occur again.
 */
#include "catalogue/catalogue_fields.h"

#include <array>
#include <span>
#include <utility>
#include <string_view>

#include "catalogue/record_decoder.h"
#include "catalogue/windowed_catalogue.h"

// The field table of every catalogue record: which key fills which member. A new record type
// adds its table here; the decoder needs no change.

namespace pelko::decoding {

// The members a read keeps of a map: none when the caller did not ask for the map, else all
// of them or those its keep-filter accepts.
template <class V, class Filter>
auto Keep(bool wanted, const Filter& filter) {
  // The filter is captured by reference, so the CatalogueParts it belongs to must outlive the
  // returned predicate.
  return [wanted, &filter](std::string_view key, const V& record) {
    // `wanted` is tested first, so the filter is not called for a map nobody asked for; an unset
    // filter accepts each record.
    return wanted && (!filter || filter(key, record));
  };
}

// Each of these three helpers pairs a map's flag with its own filter. readAppCatalogue, for
// example, sets only App, so KeepApp consults its filter while KeepSystem and KeepAssociations
// refuse whatever they are given.
auto KeepSystem(const CatalogueParts& p) { return Keep<OSPatchDetail>(p.System, p.KeepSystem); }
auto KeepApp(const CatalogueParts& p) { return Keep<ThirdPartyPatchDetail>(p.App, p.KeepApp); }
// The three association maps share this predicate. It sees only key and record, so a filter cannot
// tell which of the maps a record came from.
auto KeepAssociations(const CatalogueParts& p) {
  return Keep<PatchAssociationDetail>(p.Associations, p.KeepAssociation);
}

template <>
struct Fields<Header> {
  // The array length is written by hand here and in the tables below, and must change with the
  // entries. One entry too many does not compile, but missing ones are initialized from an empty
  // list instead of being reported as forgotten.
  static constexpr std::array<FieldEntry<Header>, 7> table{{
      F<Header, &Header::Name>("name"),
      F<Header, &Header::Timestamp>("timestamp"),
      F<Header, &Header::Time>("time"),
      F<Header, &Header::Copyright>("copyright"),
      F<Header, &Header::Version>("version"),
      F<Header, &Header::SchemaVersion>("schema_version"),
      F<Header, &Header::Description>("description"),
  }};
};

template <>
struct Fields<DownloadLink> {
  static constexpr std::array<FieldEntry<DownloadLink>, 5> table{{
      F<DownloadLink, &DownloadLink::Link>("link"),
      F<DownloadLink, &DownloadLink::Architecture>("architecture"),
      F<DownloadLink, &DownloadLink::Language>("language"),
      F<DownloadLink, &DownloadLink::SHA1>("sha1"),
      F<DownloadLink, &DownloadLink::SHA256>("sha256"),
  }};
};

// The PatchDetail keys stand in the same object as the record's own keys.
#define PELKO_PATCH_DETAIL_FIELDS(R)                                  \
  F<R, &PatchDetail::SchemaVersion>("schema_version"),                \
      F<R, &PatchDetail::ProductName>("product_name"),                \
      F<R, &PatchDetail::ReleaseNoteLink>("release_note_link"),       \
      F<R, &PatchDetail::ReleaseDate>("release_date"),                \
      F<R, &PatchDetail::Title>("title"),                             \
      F<R, &PatchDetail::Description>("description"),                 \
      F<R, &PatchDetail::RequiresReboot>("requires_reboot"),          \
      F<R, &PatchDetail::Vulnerabilities>("vulnerabilities"),         \
      F<R, &PatchDetail::Architectures>("architectures")

template <>
struct Fields<OSPatchDetail> {
  // Eight entries of its own plus the nine from PELKO_PATCH_DETAIL_FIELDS make 17; a key added to
  // the macro raises this length and that of the ThirdPartyPatchDetail table together.
  static constexpr std::array<FieldEntry<OSPatchDetail>, 17> table{{
      F<OSPatchDetail, &OSPatchDetail::ID>("_id"),
      F<OSPatchDetail, &OSPatchDetail::KBID>("kb_id"),
      F<OSPatchDetail, &OSPatchDetail::Severity>("severity"),
      F<OSPatchDetail, &OSPatchDetail::DownloadLink>("download_link"),
      F<OSPatchDetail, &OSPatchDetail::OSInfo>("os_info"),
      F<OSPatchDetail, &OSPatchDetail::Vendor>("vendor"),
      F<OSPatchDetail, &OSPatchDetail::Category>("category"),
      F<OSPatchDetail, &OSPatchDetail::Tag>("tag"),
      PELKO_PATCH_DETAIL_FIELDS(OSPatchDetail),
  }};
};

template <>
struct Fields<ThirdPartyPatchDetail> {
  using T = ThirdPartyPatchDetail;
  // Sixteen own entries plus the macro's nine give 25.
  static constexpr std::array<FieldEntry<T>, 25> table{{
      F<T, &T::Signature>("signature"),
      F<T, &T::Language>("language"),
      F<T, &T::Architecture>("architecture"),
      F<T, &T::DownloadLink>("download_link"),
      F<T, &T::SHA256>("sha256"),
      F<T, &T::ID>("_id"),
      F<T, &T::EULALink>("eula_link"),
      F<T, &T::DownloadLinks>("download_links"),
      F<T, &T::LanguageDefault>("language_default"),
      F<T, &T::LatestVersion>("latest_version"),
      F<T, &T::RequiresUninstallFirst>("requires_uninstall_first"),
      F<T, &T::FreshInstallable>("fresh_installable"),
      F<T, &T::Channel>("channel"),
      F<T, &T::ProductReleaseID>("product_release_id"),
      F<T, &T::ExcludeApps>("exclude_apps"),
      F<T, &T::Extension>("extension"),
      PELKO_PATCH_DETAIL_FIELDS(T),
  }};
};

#undef PELKO_PATCH_DETAIL_FIELDS

// Title and schema version are listed directly because the shared PatchDetail keys are not
// expanded for this record.
template <>
struct Fields<PatchAssociationDetail> {
  using T = PatchAssociationDetail;
  static constexpr std::array<FieldEntry<T>, 10> table{{
      F<T, &T::ID>("_id"),
      F<T, &T::IsLatest>("is_latest"),
      F<T, &T::V4PID>("v4_pid"),
      F<T, &T::V4Signatures>("v4_signatures"),
      F<T, &T::PatchID>("patch_id"),
      F<T, &T::Title>("title"),
      F<T, &T::SchemaVersion>("schema_version"),
      F<T, &T::OSDeny>("os_deny"),
      F<T, &T::ChannelPattern>("channel_pattern"),
      F<T, &T::Arch>("arch"),
  }};
};

template <>
struct Fields<TarvinEntryPatchSystem> {
  using T = TarvinEntryPatchSystem;
  // The header needs no selection, so it uses the plain F entry. The maps are written out because
  // their readers must pass a keep predicate built from the decoder's parts; the second function
  // of each entry empties the map.
  static constexpr std::array<FieldEntry<T>, 6> table{{
      F<T, &T::Header>("header"),
      {"patch_system_aggregation",
       [](Decoder& d, od::value& v, T& r) {
         return d.ReadMap(v, r.PatchSystemAggregation, KeepSystem(d.Parts()));
       },
       [](T& r) { r.PatchSystemAggregation.clear(); }},
      {"patch_aggregations",
       [](Decoder& d, od::value& v, T& r) {
         return d.ReadMap(v, r.PatchAggregation, KeepApp(d.Parts()));
       },
       [](T& r) { r.PatchAggregation.clear(); }},
      {"patch_associations",
       [](Decoder& d, od::value& v, T& r) {
         return d.ReadMap(v, r.PatchAssociation, KeepAssociations(d.Parts()));
       },
       [](T& r) { r.PatchAssociation.clear(); }},
      {"patch_associations_1.1",
       [](Decoder& d, od::value& v, T& r) {
         return d.ReadMap(v, r.PatchAssociationV1_1, KeepAssociations(d.Parts()));
       },
       [](T& r) { r.PatchAssociationV1_1.clear(); }},
      {"patch_associations_1.2",
       [](Decoder& d, od::value& v, T& r) {
         return d.ReadMap(v, r.PatchAssociationV1_2, KeepAssociations(d.Parts()));
       },
       [](T& r) { r.PatchAssociationV1_2.clear(); }},
  }};
};

template <>
struct Fields<CatalogueFile> {
  static constexpr std::array<FieldEntry<CatalogueFile>, 1> table{{
      F<CatalogueFile, &CatalogueFile::Tarvin>("tarvin"),
  }};
};

namespace {

// Member and predicate are template arguments, so the lambdas capture nothing and one definition
// serves maps of different record types.
template <auto Member, auto KeepOf>
constexpr EntryMap MapOf(std::string_view key) {
  return {key,
          [](Decoder& d, od::object& object, TarvinEntryPatchSystem& entry, RefusedKeys* refused) {
            // The predicate is built once per read and then asked about each record. A refused key
            // is noted when the caller passes `refused`, because its absence from this entry alone
            // would not show that an earlier record of the same key has to go.
            const auto keep = KeepOf(d.Parts());
            return d.ReadMapMembers(object, entry.*Member, [&](std::string_view k, const auto& record) {
              if (keep(k, record)) return true;
              if (refused) refused->Add(k);
              return false;
            });
          },
          [](TarvinEntryPatchSystem& from, TarvinEntryPatchSystem& to) { to.*Member = std::move(from.*Member); },
          [](TarvinEntryPatchSystem& from, TarvinEntryPatchSystem& to, const RefusedKeys& refused) {
            // A later member replaces an earlier one of its key and a refused one removes it.
            auto& target = to.*Member;
            // Erasing must come before setting. If `to` holds "a" and the newer part first refuses
            // "a" and then accepts another "a", the old record is erased and the new one stored;
            // in the opposite order the new one would be lost.
            refused.ForEach([&](std::string_view k) { target.Erase(k); });
            // Keys and records are moved out, so this map of `from` is used up after the merge.
            for (auto& [k, record] : (from.*Member).Drain()) target.Set(std::move(k), std::move(record));
          }};
}

using Entry = TarvinEntryPatchSystem;
// Each key, member and predicate here must agree with its entry in Fields<TarvinEntryPatchSystem>;
// otherwise a map's content would depend on which of the two lists decoded it. A new map needs an
// entry in both.
const std::array<EntryMap, 5> kEntryMaps{{
    MapOf<&Entry::PatchSystemAggregation, KeepSystem>("patch_system_aggregation"),
    MapOf<&Entry::PatchAggregation, KeepApp>("patch_aggregations"),
    MapOf<&Entry::PatchAssociation, KeepAssociations>("patch_associations"),
    MapOf<&Entry::PatchAssociationV1_1, KeepAssociations>("patch_associations_1.1"),
    MapOf<&Entry::PatchAssociationV1_2, KeepAssociations>("patch_associations_1.2"),
}};

}  // namespace

// The span points at an array of static storage, so callers may hold on to it.
std::span<const EntryMap> EntryMaps() { return kEntryMaps; }

// The Fields specializations are defined only in this source file, so code elsewhere reaches the
// tables through plain functions such as this one and ReadEntryFields.
bool ReadFileFields(Decoder& decoder, od::object& object, CatalogueFile& file) {
  return decoder.ReadFields(object, file);
}

// `capacity` counts the whole allocation, padding included, and not just the `length` bytes of
// text.
Result<CatalogueFile> DecodeWholeCatalogue(const char* data, std::size_t length, std::size_t capacity,
                                                  const CatalogueParts& parts) {
  return DecodeDocument<CatalogueFile>(data, length, capacity, parts);
}

bool ReadEntryFields(Decoder& decoder, od::object& object, TarvinEntryPatchSystem& entry) {
  return decoder.ReadFields(object, entry);
}

}  // namespace pelko::decoding

namespace pelko {

Result<CatalogueFile> decodeCatalogueText(const char* data, std::size_t length, std::size_t capacity,
                                                 const CatalogueParts& parts, const CopyText& copy) {
  // Most files read in windows; the whole-document read takes the rest and words every fault.
  if (auto windowed = decoding::DecodeCatalogueInWindows(std::string_view(data, length), parts, copy)) {
    return std::move(*windowed);
  }
  // This starts again from the beginning of the text and keeps nothing of the windowed attempt. A
  // keep-filter may therefore be asked about the same record twice, so it should not count its
  // calls or otherwise rely on seeing a record once.
  return decoding::DecodeWholeCatalogue(data, length, capacity, parts);
}

}  // namespace pelko
