/*
 * Builds the address of an Office file list, fetches it and decodes its JSON into OfficeMetaData.
 * fetchOfficeFileList collects the body in memory through the client's callbacks and passes it to
 * decodeOfficeFileList, which hands the "files" member to DecodeFiles and DecodeFile and reads
 * text members through Text. The first member of a wrong type ends the decode, and its message
 * says where it stood.
 */
#include "download/office_filelist.h"

#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

#include "text/ascii.h"
#include "text/conversions.h"
#include "text/json_kind.h"

namespace pelko {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A list describes at most some thousands of files; anything far larger is not a file list,
// and is not worth the memory.
constexpr std::size_t kMaxBodyBytes = 64u << 20;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Null returns before the field is touched. A string is copied, because simdjson's view points
// into storage of the parser, which is gone once decodeOfficeFileList returns.
Status Text(element value, std::string& field, std::string_view where) {
  if (value.is_null()) return {};
  std::string_view content;
  if (value.get_string().get(content) != simdjson::SUCCESS) {
    return Fail("cannot decode {}: {} is not a string", where, text::JsonKindName(value));
  }
  field = std::string(content);
  return {};
}

Status DecodeFile(element value, OfficeMetaFile& file, std::size_t index) {
  if (value.is_null()) return {};
  simdjson::dom::object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return Fail("cannot decode files[{}]: {} is not an object", index, text::JsonKindName(value));
  }
  const std::pair<std::string_view, std::string*> fields[] = {
      {"url", &file.Url},
      {"name", &file.Name},
      {"relativePath", &file.RelativePath},
      {"hashLocation", &file.HashLocation},
      {"hashAlgorithm", &file.HashAlgorithm},
      {"lcid", &file.Lcid},
  };
  // Members are walked in document order and compared without regard to case, so of "url" and a
  // later "URL" that are both strings, the later one wins.
  for (auto member : members) {
    for (const auto& [name, field] : fields) {
      if (!text::EqualsIgnoreCase(member.key, name)) continue;
      if (auto read = Text(member.value, *field, fmt::format("files[{}].{}", index, name)); !read) return read;
    }
  }
  return {};
}

Status DecodeFiles(element value, std::vector<OfficeMetaFile>& files) {
  // A repeated member replaces the earlier list, as any repeated member does.
  files.clear();
  if (value.is_null()) return {};
  simdjson::dom::array items;
  if (value.get_array().get(items) != simdjson::SUCCESS) {
    return Fail("cannot decode files: {} is not an array", text::JsonKindName(value));
  }
  for (element item : items) {
    // The entry is added before it is decoded, so a null item leaves an empty file in the list and
    // the index in messages equals the item's position in the array, counted from 0.
    OfficeMetaFile& file = files.emplace_back();
    if (auto decoded = DecodeFile(item, file, files.size() - 1); !decoded) return decoded;
  }
  return {};
}

}  // namespace

std::string encodeQueryValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (IsUnreserved(c)) {
      out += c;
    } else {
      // The cast puts the byte in the range 0 to 255 whether or not char is signed: a blank
      // becomes %20, and the two UTF-8 bytes of U+00E9 become %C3%A9.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string officeServiceUrl(std::string_view baseUrl, std::string_view pathAndQuery) {
  // Avoids a double slash where the two parts meet, as `pathAndQuery` brings its own. Just one
  // slash is removed.
  if (baseUrl.ends_with('/')) baseUrl.remove_suffix(1);
  return std::string(baseUrl) + std::string(pathAndQuery);
}

std::string officeFileListUrl(std::string_view serviceUrl, std::string_view channel, std::string_view architecture,
                              std::string_view version, std::string_view language) {
  // The "x" is added here, so `architecture` must come without it: "64" gives Arch=x64, while
  // "x64" would give Arch=xx64.
  return officeServiceUrl(serviceUrl, fmt::format("/api/filelist?Channel={}&Arch=x{}&version={}&lid={}",
                                                  encodeQueryValue(channel), encodeQueryValue(architecture),
                                                  encodeQueryValue(version), encodeQueryValue(language)));
}

Result<OfficeMetaData> decodeOfficeFileList(std::string_view body) {
  body = text::TrimSpace(body);
  // The mark is looked for after trimming, so it is found behind leading white space as well.
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());

  simdjson::dom::parser parser;
  element root;
  // simdjson reads past the end of its input, so the body is copied into a padded string. That
  // copy may go after parsing, but `parser` owns the document and must outlive `root` and all
  // views taken from it.
  if (auto error = parser.parse(simdjson::padded_string(body)).get(root)) {
    return Fail("invalid JSON: {}", simdjson::error_message(error));
  }
  OfficeMetaData meta;
  if (root.is_null()) return meta;
  simdjson::dom::object members;
  if (root.get_object().get(members) != simdjson::SUCCESS) {
    return Fail("cannot decode file list: {} is not an object", text::JsonKindName(root));
  }
  const std::pair<std::string_view, std::string*> fields[] = {
      {"channel", &meta.Channel},           {"version", &meta.Version}, {"architecture", &meta.Architecture},
      {"lcids", &meta.Lcids},               {"baseUrl", &meta.BaseUrl},
  };
  for (auto member : members) {
    // "files" is handled apart from the table below, which holds only text members.
    if (text::EqualsIgnoreCase(member.key, "files")) {
      if (auto decoded = DecodeFiles(member.value, meta.Files); !decoded) return std::unexpected(decoded.error());
      continue;
    }
    for (const auto& [name, field] : fields) {
      if (!text::EqualsIgnoreCase(member.key, name)) continue;
      if (auto read = Text(member.value, *field, name); !read) return std::unexpected(read.error());
    }
  }
  return meta;
}

Result<OfficeMetaData> fetchOfficeFileList(net::HttpClient& client, const std::string& url) {
  int status = 0;
  std::string body;
  std::optional<Fault> tooLarge;
  // The first callback sees the status before any body data, and the second gathers the body piece
  // by piece. Both write to locals captured by reference, which are evaluated once Get has
  // returned.
  net::HttpGetResult got = client.Get(
      url,
      [&](const net::HttpResponseInfo& head) -> Status {
        status = head.statusCode;
        // The body of a refused request is not read.
        if (status != 200) return Fail("unexpected status code {}", status);
        return {};
      },
      [&](std::span<const char> data) -> Status {
        // Tested before appending, so `body` never grows past 64 << 20 = 67108864 bytes; a body of
        // exactly that size still passes.
        if (body.size() + data.size() > kMaxBodyBytes) {
          tooLarge = Fault(fmt::format("file list larger than {} bytes", kMaxBodyBytes));
          return std::unexpected(*tooLarge);
        }
        body.append(data.data(), data.size());
        return {};
      });
  // Status code 0 stands for no response at all; the fallback text supplies a cause when the
  // client gave none.
  if (got.response.statusCode == 0) {
    return Wrap(got.error.value_or(Fault("no response")), "failed to get metadata from {}", url);
  }
  // Comes before the check of got.error, so that a refused request is reported with its code and
  // address and not as a failed read.
  if (status != 200) return Fail("unexpected status code {} from {}", status, url);
  // With status 200, an error means the body may be incomplete, so it is not decoded.
  if (got.error) return Wrap(*got.error, "failed to read metadata response");
  auto decoded = decodeOfficeFileList(body);
  if (!decoded) return Wrap(decoded.error(), "failed to parse metadata JSON");
  return decoded;
}

}  // namespace pelko
