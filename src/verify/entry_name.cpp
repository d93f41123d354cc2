/*
 * Refuses an archive entry name at the first problem found, testing length, encoding,
 * bidirectional controls and then each part between slashes, and separately shortens long names
 * for messages.
 */
#include "verify/entry_name.h"

#include <fmt/format.h>

#include "io/paths.h"
#include "text/utf8.h"

namespace pelko::verify {

Status CheckEntryName(std::string_view name, NameForm form) {
  if (name.size() > kMaxEntryNameBytes) return Fail("its name is {} bytes long, more than {}", name.size(), kMaxEntryNameBytes);
  if (!text::IsValidUtf8(name)) return Fail("its name is not UTF-8");
  // Before the parts are checked: a part's own check would name the control less plainly.
  for (std::string_view rest = name; !rest.empty();) {
    // Relies on the UTF-8 test above: only well-formed text reaches the decoder.
    const text::CodePoint cp = text::DecodeUtf8Front(rest);
    if (text::IsBidiControl(cp.Value)) {
      return Fail("its name holds the bidirectional control U+{:04X}", static_cast<unsigned>(cp.Value));
    }
    rest.remove_prefix(cp.Length);
  }
  // "a//b" gives the parts "a", "" and "b", and an empty name gives one empty part, so
  // CheckPlainName sees empty parts too.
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

std::string ShownName(std::string_view name) {
  constexpr std::size_t kShown = 96;
  if (name.size() <= kShown + 32) return std::string(name);
  // Names of up to 128 bytes were returned whole. The cut starts at 96 and backs up over
  // continuation bytes, so no character is split.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", name.substr(0, cut), name.size());
}

}  // namespace pelko::verify
