/*
 * Answers requests for a generated sample store from its files and a small text file of rules.
 * ServeSampleStore registers one handler for the whole server; for each request AnswerStore loads
 * the rules afresh, so a store written later or changed between requests takes effect without a
 * restart. It then checks the token, and after that tries the dispositions, the redirects and the
 * file list before it falls back to a plain file. No state is kept between requests besides the
 * root path.
 */
#include "support/sample_store.h"

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace pelko::test {

namespace {

namespace fs = std::filesystem;

struct Disposition {
  std::string file;  // relative to the store
  std::string name;  // announced file name
};

struct Rules {
  std::string token;
  std::string tokenPrefix;
  std::map<std::string, Disposition> dispositions;
  std::map<std::string, std::string> redirects;
  std::string filelistPath;
  std::string filelistFolder;
};

// A missing or unreadable file gives no rules: the store is then served as plain files.
Rules LoadRules(const fs::path& root) {
  Rules rules;
  std::ifstream in(root / kSampleStoreRulesFile);
  // Fields are split at whitespace, so a path or file name in the rules cannot contain a space.
  // Lines of an unknown kind are ignored.
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "token") {
      words >> rules.token;
    } else if (kind == "token-prefix") {
      words >> rules.tokenPrefix;
    } else if (kind == "disposition") {
      std::string path;
      Disposition d;
      // An incomplete line adds nothing, and a later line for the same path replaces the earlier
      // one.
      if (words >> path >> d.file >> d.name) rules.dispositions[path] = d;
    } else if (kind == "redirect") {
      std::string path;
      std::string target;
      if (words >> path >> target) rules.redirects[path] = target;
    } else if (kind == "filelist") {
      words >> rules.filelistPath >> rules.filelistFolder;
    }
  }
  return rules;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query part: "a%2Fb" becomes "a/b", since 2 * 16 + 15 is 47, and '+' becomes a space. A
// '%' without two hex digits after it is kept as it is, so "100%" stays "100%".
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `name` in a raw query; nullopt when the name does not occur.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  // The last part sets `start` to size + 1, which ends the loop; an empty query is still looked at
  // once, as one empty part.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    std::size_t eq = part.find('=');
    // Without '=' the substr up to npos is the whole part, so "token" alone yields an empty value,
    // which callers can tell from a missing name.
    if (PercentDecode(part.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// One plain name that may become a path part of the store.
bool PlainPart(const std::string& text) {
  // Separators are refused along with "." and "..", so a query value adds exactly one level to a
  // path.
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

TestResponse Text(int status, std::string body) {
  return {.status = status, .body = std::move(body), .contentType = "text/plain"};
}

TestResponse StoreFile(const fs::path& root, std::string_view relative) {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  fs::path rel(relative);
  // Compares whole path parts: "a/../b" is refused while "a..b" is an ordinary name.
  for (const auto& part : rel) {
    if (part == "..") return Text(404, "not found");
  }
  if (relative.empty() || rel.is_absolute()) return Text(404, "not found");
  return {.file = root / rel};
}

TestResponse FileList(const fs::path& root, const Rules& rules, const RecordedRequest& request) {
  fs::path file = root / rules.filelistFolder;
  // The order of the keys is the order of the folders: Channel=A, Arch=x64, version=1.2 and lid=7
  // lead to A/x64/1.2/7.json below the list folder.
  for (const char* key : {"Channel", "Arch", "version", "lid"}) {
    std::optional<std::string> value = QueryValue(request.query, key);
    if (!value) return Text(400, std::string("missing query value ") + key);
    if (!PlainPart(*value)) return Text(400, std::string("unusable query value ") + key);
    file /= *value;
  }
  // += appends to the last name, where /= would start a new path part.
  file += ".json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    return Text(404, "no file list for this channel, architecture, version and language");
  }
  return {.contentType = "application/json", .file = file};
}

TestResponse AnswerStore(const fs::path& root, const RecordedRequest& request) {
  if (request.path == "/" + std::string(kSampleStoreRulesFile)) return Text(404, "not found");
  Rules rules = LoadRules(root);
  // Comes before the other rules, so dispositions, redirects and the file list below the prefix
  // need the token too. While the rules name no token, such paths answer 403 to everyone.
  if (!rules.tokenPrefix.empty() && request.path.starts_with(rules.tokenPrefix)) {
    std::optional<std::string> token = QueryValue(request.query, "token");
    if (!token || rules.token.empty() || *token != rules.token) return Text(403, "forbidden");
  }
  if (auto it = rules.dispositions.find(request.path); it != rules.dispositions.end()) {
    TestResponse response = StoreFile(root, it->second.file);
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + it->second.name + "\"");
    return response;
  }
  if (auto it = rules.redirects.find(request.path); it != rules.redirects.end()) {
    return {.status = 302, .headers = {{"Location", it->second}}, .contentType = "text/plain"};
  }
  if (!rules.filelistPath.empty() && request.path == rules.filelistPath) return FileList(root, rules, request);
  return StoreFile(root, request.path);
}

}  // namespace

void ServeSampleStore(TestServer& server, std::filesystem::path root) {
  server.HandlePrefix("/", [root = std::move(root)](const RecordedRequest& request) {
    return AnswerStore(root, request);
  });
}

std::string SampleStoreToken(const std::filesystem::path& root) { return LoadRules(root).token; }

}  // namespace pelko::test
