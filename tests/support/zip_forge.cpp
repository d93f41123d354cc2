/*
 * Builds ZIP archives field by field in a string, so that a test can make their headers lie, and
 * wraps archive bytes in a manifest. ForgeZip works in two passes: the first appends local headers
 * and data and keeps each entry's checksum, sizes and offset, the second writes the central
 * directory from those. ForgePackage takes a finished archive as opaque bytes, describes it in a
 * manifest and writes both files.
 */
#include "support/zip_forge.h"

#include <zlib.h>

#include <stdexcept>

#include "crypto/signing.h"
#include "packaging/manifest.h"
#include "support/temp_dir.h"
#include "support/test_bytes.h"

namespace pelko::test {
namespace {

// Bits above the low 16 are dropped without an error, so a count of 65537 is listed as 1.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first: 0x04034b50 becomes the bytes 50 4b 03 04.
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Deflates what `next` gives, piece by piece, until it gives an empty piece.
template <class Next>
std::string DeflateStream(Next next) {
  z_stream z{};
  // Negative window bits make zlib leave out its own header and trailer, which ZIP entry data does
  // not carry.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    std::string_view piece = next();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    const int flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full buffer may mean that more output is waiting, so deflate runs again before the next
    // piece is fetched; the current view must stay valid until then. When finishing, only
    // Z_STREAM_END shows that the last block is out.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

struct Written {
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t offset = 0;
};

}  // namespace

std::string Deflated(std::string_view data) {
  bool given = false;
  return DeflateStream([&]() -> std::string_view {
    // The second call gives the empty piece that ends the stream. Empty data ends it at the first
    // call and still yields a valid Deflate stream.
    if (given) return {};
    given = true;
    return data.empty() ? std::string_view() : data;
  });
}

std::string DeflatedZeros(std::uint64_t count) {
  const std::string zeros(1 << 20, '\0');
  return DeflateStream([&]() -> std::string_view {
    // A count of 2621440 gives pieces of 1048576, 1048576 and 524288 bytes, then an empty one that
    // ends the stream.
    const std::uint64_t take = std::min<std::uint64_t>(count, zeros.size());
    count -= take;
    return std::string_view(zeros).substr(0, static_cast<std::size_t>(take));
  });
}

std::string ForgeZip(const std::vector<ForgedEntry>& entries, const std::vector<ForgedAlias>& aliases) {
  std::string out;
  std::vector<Written> written;
  for (const auto& e : entries) {
    Written w;
    w.offset = static_cast<std::uint32_t>(out.size());
    const std::string data = e.rawData ? *e.rawData : e.method == 8 ? Deflated(e.data) : e.data;
    // Checksum and size come from e.data even when rawData replaces the bytes written, so a test
    // with rawData sets the listed values itself if they are to match.
    w.crc = e.listedCrc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    w.size = e.listedSize.value_or(e.data.size());
    w.compressed = data.size();
    const unsigned flags = e.flags | (e.descriptor ? 0x0008u : 0u);
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, flags);
    Put16(out, e.method);
    Put32(out, 0);
    // With a descriptor the local header holds zeros here, and the real values follow the data.
    Put32(out, e.descriptor ? 0 : w.crc);
    Put32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(w.compressed));
    Put32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(w.size));
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, static_cast<std::uint32_t>(e.extra.size()));
    out += e.name;
    out += e.extra;
    out += data;
    if (e.descriptor) {
      Put32(out, 0x08074b50);
      Put32(out, w.crc);
      Put32(out, static_cast<std::uint32_t>(w.compressed));
      Put32(out, static_cast<std::uint32_t>(w.size));
    }
    written.push_back(w);
  }
  const std::uint32_t directoryAt = static_cast<std::uint32_t>(out.size());
  // The name is a parameter because centralName and aliases differ from the local header's name;
  // the offset still leads to that header.
  auto record = [&](const ForgedEntry& e, const Written& w, const std::string& name) {
    Put32(out, 0x02014b50);
    Put16(out, e.madeBy);
    Put16(out, 20);
    Put16(out, e.flags | (e.descriptor ? 0x0008u : 0u));
    Put16(out, e.method);
    Put32(out, 0);
    Put32(out, w.crc);
    Put32(out, static_cast<std::uint32_t>(w.compressed));
    Put32(out, static_cast<std::uint32_t>(w.size));
    Put16(out, static_cast<std::uint32_t>(name.size()));
    Put16(out, static_cast<std::uint32_t>(e.extra.size()));
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, e.external);
    Put32(out, w.offset);
    out += name;
    out += e.extra;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) record(entries[i], written[i], entries[i].centralName.value_or(entries[i].name));
  // An alias index past the last entry throws std::out_of_range.
  for (const auto& alias : aliases) record(entries.at(alias.entry), written.at(alias.entry), alias.name);
  const std::size_t count = entries.size() + aliases.size();
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(count));
  Put16(out, static_cast<std::uint32_t>(count));
  // The 12 bytes of the end record already appended are not part of the directory. One record with
  // a 5-byte name and no extra field takes 46 + 5 = 51 bytes: 63 - 12.
  Put32(out, static_cast<std::uint32_t>(out.size() - directoryAt - 12));
  Put32(out, directoryAt);
  Put16(out, 0);
  return out;
}

std::filesystem::path ForgePackage(const std::filesystem::path& dir, const std::string& stem,
                                   const std::vector<ForgedMember>& members, const std::string& archive,
                                   const std::filesystem::path& key) {
  Manifest manifest;
  for (const auto& m : members) {
    OSPatchEntry e;
    // Size and hash come from the member's bytes, never from the archive, so the two may disagree.
    e.Size = static_cast<std::int64_t>(m.bytes.size());
    e.HashSHA256 = makeNode(Sha256Of(m.bytes));
    e.Name = makeNode(m.name);
    e.Location = makeNode("windows/1103/forged");
    e.KBID = 5000001;
    e.AnalogID = makeNode("forged");
    e.Title = makeNode("Forged");
    manifest.WindowsOSInstaller.push_back(std::move(e));
  }
  manifest.SHA256 = Sha256Of(archive);
  auto rendered = renderManifest(manifest);
  if (!rendered) throw std::runtime_error("manifest: " + rendered.error().text());
  std::string signature = "ERROR";
  if (!key.empty()) {
    auto keyText = crypto::ReadSigningKeyText(key);
    if (!keyText) throw std::runtime_error(keyText.error().text());
    // The signature covers the manifest before the signature line is appended. Errors up to here
    // throw before either file is written.
    auto signedBytes = crypto::SignContent(*keyText, canonicalForm(*rendered));
    if (!signedBytes) throw std::runtime_error(signedBytes.error().text());
    signature = *signedBytes;
  }
  WriteFile(dir / (stem + ".zip"), archive);
  const std::filesystem::path manifestPath = dir / (stem + ".yml");
  WriteFile(manifestPath, appendSignatureLine(*rendered, signature));
  return manifestPath;
}

}  // namespace pelko::test
