/*
 * Downloads the daily metadata JSON into the working directory and turns it into a map from file
 * name to digest, times and version. Control runs from fetchSdkMetadata, which replaces the saved
 * file, to loadSdkMetadata, which reads it whole, and on to decodeSdkMetadata. A failed fetch
 * comes back as an error, while read and decode problems are only logged and the caller still gets
 * a map, perhaps an empty one. One Decoder serves all entries of a document and carries the error
 * that is reported at the end.
 */
#include "sync/sdk_metadata.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

#include "console/logger.h"
#include "io/atomic_file.h"
#include "io/platform.h"
#include "text/ascii.h"
#include "text/json_kind.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Collects the first decode problem while decoding goes on, so one bad value does not
// cost the entries around it.
class Decoder {
 public:
  // With three bad values in one document, only the message for the first in document order
  // survives.
  void fail(std::string text) {
    if (!firstError_) firstError_ = Fault(std::move(text));
  }
  Status status() const {
    if (firstError_) return std::unexpected(*firstError_);
    return {};
  }

  void text(element value, std::string& field, std::string_view key, std::string_view file) {
    if (value.is_null()) return;  // null leaves the field as it was
    std::string_view content;
    if (value.get_string().get(content) == simdjson::SUCCESS) {
      field = std::string(content);
      return;
    }
    fail(fmt::format("cannot decode {} of {}: {} is not a string", key, file, text::JsonKindName(value)));
  }

  // Relies on simdjson's number kinds: whatever fits a signed 64-bit integer is INT64, and UINT64
  // appears only above that, as for 9223372036854775808. A number written 5.0 is a DOUBLE and ends
  // in the default case.
  void integer(element value, std::int64_t& field, std::string_view key, std::string_view file) {
    if (value.is_null()) return;
    switch (value.type()) {
      case element_type::INT64:
        field = std::int64_t(value);
        return;
      case element_type::UINT64:
        fail(fmt::format("cannot decode {} of {}: number {} overflows a 64-bit integer", key, file,
                         std::uint64_t(value)));
        return;
      default:
        fail(fmt::format("cannot decode {} of {}: {} is not an integer", key, file, text::JsonKindName(value)));
    }
  }

  SDKFileMeta entry(element value, std::string_view file) {
    SDKFileMeta meta;
    // A null entry is no error; the caller still stores it under its name, with default fields.
    if (value.is_null()) return meta;
    simdjson::dom::object fields;
    if (value.get_object().get(fields) != simdjson::SUCCESS) {
      fail(fmt::format("cannot decode {}: {} is not an object", file, text::JsonKindName(value)));
      return meta;
    }
    // Fields are taken in document order, so when "sha256" and "SHA256" both occur the later
    // usable value wins; a later null or mistyped one leaves the earlier value.
    for (auto field : fields) {
      std::string_view key = field.key;
      if (text::EqualsIgnoreCase(key, "sha256")) {
        text(field.value, meta.SHA256, "sha256", file);
      } else if (text::EqualsIgnoreCase(key, "published_time")) {
        integer(field.value, meta.PublishedTime, "published_time", file);
      } else if (text::EqualsIgnoreCase(key, "timestamp")) {
        integer(field.value, meta.Timestamp, "timestamp", file);
      } else if (text::EqualsIgnoreCase(key, "version")) {
        text(field.value, meta.Version, "version", file);
      }
    }
    return meta;
  }

 private:
  std::optional<Fault> firstError_;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Result<std::string> readWholeFile(const fs::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(io::OpenFile(path, "rb"));
  if (!file) {
    return Fail("open {}: {}", path.string(), io::SystemErrorText(errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    // A short read means end of file or an error, which ferror tells apart below. A file of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    return Fail("read {}: {}", path.string(), io::SystemErrorText(errno));
  }
  return content;
}

}  // namespace

// Entries already in `out` stay unless the JSON names them again; nothing is cleared first.
Status decodeSdkMetadata(std::string_view json, SDKMetadata& out) {
  simdjson::dom::parser parser;
  element root;
  // simdjson reads past the end of its input, hence the padded copy. That copy dies with this
  // statement, but the parser owns the parsed values, so it must outlive `root` and everything
  // taken from it.
  if (auto error = parser.parse(simdjson::padded_string(json)).get(root)) {
    return Fail("invalid JSON: {}", simdjson::error_message(error));
  }
  if (root.is_null()) return {};
  simdjson::dom::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) {
    return Fail("cannot decode metadata: {} is not an object", text::JsonKindName(root));
  }
  Decoder decoder;
  for (auto member : members) {
    std::string name(std::string_view(member.key));
    // A repeated name replaces the earlier entry as a whole.
    out[name] = decoder.entry(member.value, name);
  }
  return decoder.status();
}

SDKMetadata loadSdkMetadata(const fs::path& file) {
  SDKMetadata metadata;
  // Running out of memory becomes an ordinary read error, so a huge file ends in the same logging
  // path as one that cannot be opened.
  auto content = [&]() -> Result<std::string> {
    try {
      return readWholeFile(file);
    } catch (const std::bad_alloc&) {
      return Fail("read {}: out of memory", file.string());
    }
  }();
  if (!content) {
    console::Error("cannot open sdk metadata file: {}\n", content.error());
    console::Error("cannot parse sdk metadata file: {}\n", "no file to read");
    return metadata;
  }
  Status decoded;
  try {
    decoded = decodeSdkMetadata(*content, metadata);
  } catch (const std::bad_alloc&) {
    // Unlike after a decode error, nothing partial is kept here; clearing also gives memory back
    // before the message is built.
    metadata.clear();
    decoded = Fail("decode {}: out of memory", file.string());
  }
  if (!decoded) console::Error("cannot parse sdk metadata file: {}\n", decoded.error());
  return metadata;
}

Result<SDKMetadata> fetchSdkMetadata(const ResourceLocation& location, net::HttpClient& client,
                                     const fs::path& workDir) {
  const fs::path file = workDir / sdkMetadataFile;
  io::RemoveStaleTemporaries(file);
  FetchResult fetched = fetchReplacing(client, resourceUrl(location, sdkMetadataFile), file);
  if (fetched.error) {
    std::string_view date = location.dbDate;
    // Only the messages use the shortened date: "2024-01-02/" reads as "2024-01-02", while the URL
    // was built from the untouched location.
    if (date.ends_with('/')) date.remove_suffix(1);
    if (location.dbDate.empty()) {
      return Wrap(*fetched.error, "Failed to download latest daily_sdk_resource_metadata.json");
    }
    // Reached only for a dated set; a 404 for the latest one has already returned the general
    // message above.
    if (fetched.statusCode == 404) {
      return Fail("No patches resources found for date {}. Please try another date.", date);
    }
    return std::unexpected(Fault(fmt::format("Failed to download daily_sdk_resource_metadata.json for date {}", date),
                                 *fetched.error)
                               .WithAdvice("Please try another date."));
  }
  // The result counts as a success even when the saved file could not be read or decoded; the log
  // holds the only trace of that.
  return loadSdkMetadata(file);
}

}  // namespace pelko
