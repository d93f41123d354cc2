#include "io/paths.h"

#include <vector>

#include "text/ascii.h"
#include "text/utf8.h"

namespace pelko::io {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char kSeparator = '/';
bool IsSeparator(char c) { return c == '/'; }
#endif

bool IsAnySeparator(char c) { return c == '/' || c == '\\'; }

bool HasDrive(std::string_view s) { return s.size() >= 2 && text::IsAsciiLetter(s[0]) && s[1] == ':'; }

// Characters Windows file systems refuse in a name; refused everywhere so that a package made
// on any platform extracts on Windows.
constexpr std::string_view kWindowsForbidden = "<>:\"|?*";

// Windows opens a device instead of a file for these names, whatever extension follows them
// ("nul.txt" is the null device) and whatever blanks end the stem ("CON .log" too). The serial
// and parallel ports run from 0 to 9 and also take the superscript digits ¹ ² ³ (UTF-8 below).
bool IsReservedDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (text::EqualsIgnoreCase(stem, device)) return true;
  }
  if (stem.size() < 4 || !(text::EqualsIgnoreCase(stem.substr(0, 3), "COM") || text::EqualsIgnoreCase(stem.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// True when `rest` starts with a C1 control character (U+0080 to U+009F) in UTF-8.
bool StartsWithC1Control(std::string_view rest) {
  return rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0xC2 &&
         static_cast<unsigned char>(rest[1]) >= 0x80 && static_cast<unsigned char>(rest[1]) <= 0x9F;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string volume;
#ifdef _WIN32
  if (HasDrive(path)) {
    volume.assign(path.substr(0, 2));
    path.remove_prefix(2);
  }
#endif
  const bool rooted = !path.empty() && IsSeparator(path.front());
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // nothing: repeated separators and "." add no level
    } else if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        // Above a relative start there is nothing to remove, so the climb is kept.
        kept.push_back(part);
      }
    } else {
      kept.push_back(part);
    }
    pos = end + 1;
  }

  std::string out = volume;
  if (rooted) out += kSeparator;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += kept[i];
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += kSeparator;
    joined += part;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsInside(std::string_view folder, std::string_view path) {
  const std::string f = CleanPath(folder);
  const std::string p = CleanPath(path);
  const bool folderRooted = IsSeparator(f.front()) || HasDrive(f);
  const bool pathRooted = IsSeparator(p.front()) || HasDrive(p);
  if (folderRooted != pathRooted) return false;
  if (f == ".") {
    return p != ".." && !p.starts_with(std::string("..") + kSeparator);
  }
  if (p == f) return true;
  if (!p.starts_with(f)) return false;
  // "/out" must not count "/output" as inside; a root folder already ends in a separator.
  return IsSeparator(f.back()) || IsSeparator(p[f.size()]);
}

bool LeadsOut(std::string_view part) {
  if (part.empty()) return false;
  if (IsAnySeparator(part.front()) || HasDrive(part)) return true;
  int depth = 0;
  std::size_t pos = 0;
  while (pos <= part.size()) {
    std::size_t end = pos;
    while (end < part.size() && !IsAnySeparator(part[end])) ++end;
    std::string_view piece = part.substr(pos, end - pos);
    if (piece == "..") {
      if (--depth < 0) return true;
    } else if (!piece.empty() && piece != ".") {
      ++depth;
    }
    pos = end + 1;
  }
  return false;
}

Result<std::string> JoinInside(std::string_view folder, std::initializer_list<std::string_view> parts) {
  // The parts are judged together, so "a" followed by ".." stays inside while ".." alone does not;
  // an absolute or drive-qualified part is refused wherever it stands.
  std::string relative;
  bool unsafe = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (IsAnySeparator(part.front()) || HasDrive(part)) unsafe = true;
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  unsafe = unsafe || LeadsOut(relative);

  std::string joined = CleanPath(folder);
  for (std::string_view part : parts) joined = JoinPath({joined, part});
  if (unsafe || !IsInside(folder, joined)) {
    return Fail("path \"{}\" leads outside {}", relative, folder);
  }
  return joined;
}

Status CheckPlainName(std::string_view name) {
  const auto refuse = [&](std::string_view why) { return Fail("name \"{}\" is not a plain name: {}", name, why); };
  if (name.empty()) return refuse("it is empty");
  if (name == "." || name == "..") return refuse("it names a folder relative to another");
  if (name.size() > kMaxNameBytes) return refuse("it is longer than 255 bytes");
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsAnySeparator(c)) return refuse("it holds a path separator");
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || StartsWithC1Control(name.substr(i))) {
      return refuse("it holds a control character");
    }
    if (byte >= 0x80) {
      if (const text::CodePoint cp = text::DecodeUtf8Front(name.substr(i)); cp.Valid && text::IsBidiControl(cp.Value)) {
        return refuse("it holds a bidirectional control character, which shows it as another name");
      }
    }
    if (kWindowsForbidden.find(c) != std::string_view::npos) {
      return refuse(fmt::format("it holds the character '{}', which Windows does not allow", c));
    }
  }
  if (name.back() == '.' || name.back() == ' ') return refuse("it ends with a dot or blank, which Windows drops");
  if (IsReservedDeviceName(name)) return refuse("it is a device name on Windows");
  return {};
}

}  // namespace pelko::io
