/*
 * Renders config.xml as one string and writes it to disk. RenderOfficeConfig appends the tags in
 * document order and looks the values up by key, while the tag helpers take care of line breaks,
 * indentation and escaping. Element and attribute names go out unescaped, so they must be valid
 * XML names already.
 */
#include "download/office_config.h"

#include <string_view>
#include <utility>
#include <vector>

#include "io/atomic_file.h"
#include "text/conversions.h"
#include "text/utf8.h"

namespace pelko {
namespace {

constexpr std::string_view kIndent = "    ";

// The returned view points into `values`, which must outlive its use. A missing key gives an empty
// view, so its attribute is still written.
std::string_view ValueOf(const OfficeConfigValues& values, std::string_view key) {
  auto found = values.find(key);
  return found == values.end() ? std::string_view{} : std::string_view(found->second);
}

// The Char production of XML 1.0.
bool IsXmlChar(char32_t cp) {
  // The gaps leave out the other control characters, the surrogates D800 to DFFF, and FFFE and
  // FFFF.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Each pass drops cp.Length bytes, so the loop ends only if DecodeUtf8Front reports at least one
// byte for malformed input too.
void AppendAttributeValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const text::CodePoint cp = text::DecodeUtf8Front(value);
    const std::string_view bytes = value.substr(0, cp.Length);
    value.remove_prefix(cp.Length);
    if (!cp.Valid || !IsXmlChar(cp.Value)) {
      text::AppendUtf8(out, 0xFFFD);
      continue;
    }
    switch (cp.Value) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // An XML parser turns a literal tab or line break inside an attribute value into a blank;
      // written as character references, they survive reading.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += bytes;
    }
  }
}

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

// Leaves the element open: the caller closes it with AppendEndTag at the same depth, or through
// AppendLeaf.
void AppendStartTag(std::string& out, int depth, std::string_view name, const Attributes& attributes) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += kIndent;
  out += '<';
  out += name;
  for (const auto& [attribute, value] : attributes) {
    out += ' ';
    out += attribute;
    out += "=\"";
    AppendAttributeValue(out, value);
    out += '"';
  }
  out += '>';
}

void AppendEndTag(std::string& out, int depth, std::string_view name) {
  out += '\n';
  for (int i = 0; i < depth; ++i) out += kIndent;
  out += "</";
  out += name;
  out += '>';
}

// Never self-closing: the file's bytes are fixed, and readers that compare them expect both tags.
void AppendLeaf(std::string& out, int depth, std::string_view name, const Attributes& attributes) {
  AppendStartTag(out, depth, name, attributes);
  out += "</";
  out += name;
  out += '>';
}

// Splits at commas, trims the pieces and drops empty ones, so "Access, ,Lync" gives "Access" and
// "Lync". Order and duplicates are kept. The items are views into the text behind `list`.
std::vector<std::string_view> ExcludedApps(std::string_view list) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a further comma, `comma` is npos and substr takes the whole rest, so the last item
    // is handled before the loop breaks.
    const std::string_view item = text::TrimSpace(list.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

std::string RenderOfficeConfig(const OfficeConfigValues& values) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  out += "\n<Configuration>";
  AppendStartTag(out, 1, "Add",
                 {{"OfficeClientEdition", ValueOf(values, "OfficeClientEdition")},
                  {"Channel", ValueOf(values, "Channel")},
                  {"Version", ValueOf(values, "Version")}});
  AppendStartTag(out, 2, "Product", {{"ID", ValueOf(values, "ProductID")}});
  AppendLeaf(out, 3, "Language", {{"ID", ValueOf(values, "LanguageID")}});
  for (std::string_view app : ExcludedApps(ValueOf(values, "ExcludeApps"))) {
    AppendLeaf(out, 3, "ExcludeApp", {{"ID", app}});
  }
  AppendEndTag(out, 2, "Product");
  AppendEndTag(out, 1, "Add");
  AppendLeaf(out, 1, "Updates", {{"Enabled", "FALSE"}});
  AppendLeaf(out, 1, "Display", {{"Level", "None"}, {"AcceptEULA", "TRUE"}});
  // Written literally: the deployment tool expands it on the machine it runs on.
  AppendLeaf(out, 1, "Logging", {{"Path", "%temp%"}});
  out += "\n</Configuration>";
  return out;
}

Status GenerateOfficeConfig(const std::string& outputPath, const OfficeConfigValues& values) {
  if (auto written = io::WriteFileAtomic(outputPath, RenderOfficeConfig(values)); !written) {
    return Wrap(written.error(), "failed to write output");
  }
  return {};
}

}  // namespace pelko
