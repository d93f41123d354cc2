#include "catalogue/catalogue_reader.h"

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <simdjson.h>

#include "catalogue/catalogue_fields.h"
#include "io/platform.h"

// Loading the catalogue files (mapped when possible) and turning their faults into the
// readers' messages.

namespace pelko {
namespace {

// A file that cannot be mapped (a pipe, say) read whole into a buffer with simdjson's
// padding after it.
struct LoadedFile {
  simdjson::padded_string buffer;
  std::size_t length = 0;
};

struct LoadFault {
  bool open;  // false: a read failure after the file was opened
  Fault error;
};

std::expected<LoadedFile, LoadFault> LoadFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    return std::unexpected(LoadFault{
        true, Fault(fmt::format("open {}: {}", name,
                                       code != 0 ? io::SystemErrorText(code) : "cannot be opened"))});
  }
  std::error_code ec;
  const auto expected = std::filesystem::file_size(path, ec);
  std::size_t capacity = ec ? 1 << 16 : static_cast<std::size_t>(expected) + 1;
  LoadedFile loaded{simdjson::padded_string(capacity), 0};
  while (true) {
    if (loaded.buffer.data() == nullptr) {
      return std::unexpected(LoadFault{false, Fault(fmt::format("read {}: out of memory", name))});
    }
    in.read(loaded.buffer.data() + loaded.length, static_cast<std::streamsize>(capacity - loaded.length));
    loaded.length += static_cast<std::size_t>(in.gcount());
    if (in.bad()) {
      return std::unexpected(LoadFault{false, Fault(fmt::format("read {}: {}", name, io::SystemErrorText(errno)))});
    }
    if (in.eof()) break;
    // The file grew while being read, or its size was unknown: make room and go on.
    capacity *= 2;
    simdjson::padded_string larger(capacity);
    if (larger.data() != nullptr) std::memcpy(larger.data(), loaded.buffer.data(), loaded.length);
    loaded.buffer = std::move(larger);
  }
  // Bytes between the data and the allocation's end are read by the parser as padding.
  std::memset(loaded.buffer.data() + loaded.length, 0, capacity - loaded.length);
  return loaded;
}

struct Messages {
  const char* open;
  const char* parse;
};
constexpr Messages kCatalogueMessages{"cannot open JSON file", "cannot parse JSON"};
constexpr Messages kAssociationMessages{"cannot open patch association JSON file",
                                        "cannot parse patch association JSON"};

Result<CatalogueFile> ReadCatalogue(const std::filesystem::path& path, const CatalogueParts& parts,
                                           const Messages& messages) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    return Wrap(Fault(fmt::format("open {}: {}", path.string(), io::SystemErrorText(EISDIR))),
                       "{}", messages.open);
  }
  // Mapping spares copying the whole file into a fresh buffer, which on a catalogue of
  // hundreds of megabytes costs more than parsing it.
  if (std::filesystem::is_regular_file(status)) {
    auto mapped = io::MappedFile::Open(path, simdjson::SIMDJSON_PADDING);
    if (mapped) {
      const io::MappedFile& source = *mapped;
      auto file = decodeCatalogueText(
          source.data(), source.size(), source.size() + simdjson::SIMDJSON_PADDING, parts,
          [&source](std::size_t offset, std::size_t length, char* out) { return source.CopyOut(offset, length, out); });
      if (!file) return Wrap(file.error(), "{}", messages.parse);
      return file;
    }
    if (mapped.error().message() == "open") {
      const Fault* cause = mapped.error().cause();
      return Wrap(Fault(fmt::format("open {}: {}", path.string(), cause ? cause->text() : "")),
                         "{}", messages.open);
    }
  }
  auto loaded = LoadFile(path);
  if (!loaded) {
    if (loaded.error().open) return Wrap(loaded.error().error, "{}", messages.open);
    return Wrap(loaded.error().error, "{}", messages.parse);
  }
  auto file = decodeCatalogueText(loaded->buffer.data(), loaded->length,
                           loaded->buffer.size() + simdjson::SIMDJSON_PADDING, parts);
  if (!file) return Wrap(file.error(), "{}", messages.parse);
  return file;
}

}  // namespace

Result<CatalogueFile> decodeCatalogue(std::string_view json, const CatalogueParts& parts) {
  simdjson::padded_string padded(json);
  return decodeCatalogueText(padded.data(), json.size(), json.size() + simdjson::SIMDJSON_PADDING, parts);
}

Result<CatalogueFile> readSystemCatalogue(const std::filesystem::path& path, const OSPatchKeep& keep) {
  CatalogueParts parts;
  parts.System = true;
  parts.KeepSystem = keep;
  return ReadCatalogue(path, parts, kCatalogueMessages);
}

Result<CatalogueFile> readAppCatalogue(const std::filesystem::path& path, const AppPatchKeep& keep,
                                              CatalogueParser* parser) {
  CatalogueParts parts;
  parts.App = true;
  parts.KeepApp = keep;
  parts.Parser = parser;
  return ReadCatalogue(path, parts, kCatalogueMessages);
}

Result<CatalogueFile> readAssociationCatalogue(const std::filesystem::path& path,
                                                      const AssociationKeep& keep, CatalogueParser* parser) {
  CatalogueParts parts;
  parts.Associations = true;
  parts.KeepAssociation = keep;
  parts.Parser = parser;
  return ReadCatalogue(path, parts, kAssociationMessages);
}

}  // namespace pelko