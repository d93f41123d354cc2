#include "verify/entry_name.h"

#include <fmt/format.h>

#include "io/paths.h"
#include "text/utf8.h"

namespace pelko::verify {
namespace {

// Bidirectional marks, embeddings, overrides and isolates: a terminal or file manager that
// honours them shows "exe.txt" for a name that ends in ".exe".
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The simple lower-case mapping of the letters of Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals; other code points map to themselves.
char32_t LowerLetter(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 0x20;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x178) return 0xFF;
  if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && c % 2 == 0 && c != 0x130) return c + 1;
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
  return c;
}

}  // namespace

Status CheckEntryName(std::string_view name, NameForm form) {
  if (name.size() > kMaxEntryNameBytes) return Fail("its name is {} bytes long, more than {}", name.size(), kMaxEntryNameBytes);
  for (std::string_view rest = name; !rest.empty();) {
    const text::CodePoint cp = text::DecodeUtf8Front(rest);
    if (!cp.Valid) return Fail("its name is not UTF-8");
    if (IsBidiControl(cp.Value)) return Fail("its name holds the bidirectional control U+{:04X}", static_cast<unsigned>(cp.Value));
    rest.remove_prefix(cp.Length);
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (auto plain = io::CheckPlainName(part); !plain) return std::unexpected(plain.error());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (form == NameForm::Flat && name.find('/') != std::string_view::npos) {
    return Fail("its name holds a folder, where only files at the top belong");
  }
  return {};
}

std::string FoldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const text::CodePoint cp = text::DecodeUtf8Front(name);
    if (cp.Valid) {
      text::AppendUtf8(out, LowerLetter(cp.Value));
    } else {
      out += name.front();
    }
    name.remove_prefix(cp.Length);
  }
  return out;
}

std::string ShownName(std::string_view name) {
  constexpr std::size_t kShown = 96;
  if (name.size() <= kShown + 32) return std::string(name);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", name.substr(0, cut), name.size());
}

}  // namespace pelko::verify
