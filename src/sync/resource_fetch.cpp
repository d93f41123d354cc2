#include "sync/resource_fetch.h"

#include <random>
#include <system_error>

#include <fmt/format.h>

#include "utils/http.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// A name beside `destPath`, so the final rename stays on one file system and is atomic.
fs::path temporarySibling(const fs::path& destPath) {
  std::random_device random;
  return destPath.parent_path() /
         fmt::format("{}.{:08x}.part", destPath.filename().string(), random());
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The operator cares about the file being refreshed, not the temporary name it was
// streamed to, so the fetch's error is reworded to name the real file.
utils::Fault renamePathInError(const utils::Fault& error, const std::string& from, const std::string& to) {
  std::string message = replaceAll(error.message(), from, to);
  if (error.cause() == nullptr) return utils::Fault(std::move(message));
  return utils::Fault(std::move(message), renamePathInError(*error.cause(), from, to));
}

}  // namespace

std::string resourceUrl(const ResourceLocation& location, std::string_view fileName) {
  return fmt::format("{}/tarvin/windows/daily_update_resource/{}{}", location.baseUrl,
                     location.dbDate, fileName);
}

utils::DownloadResult fetchReplacing(const std::string& url, const fs::path& destPath) {
  const fs::path temporary = temporarySibling(destPath);
  utils::DownloadResult result = utils::DownloadFile(url, temporary);
  std::error_code ec;
  if (result.error) {
    fs::remove(temporary, ec);
    result.error = renamePathInError(*result.error, temporary.string(), destPath.string());
    return result;
  }
  fs::rename(temporary, destPath, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    result.error = utils::Fault(fmt::format("failed to replace file {}", destPath.string()),
                                utils::Fault(ec.message()));
  }
  return result;
}

}  // namespace pelko
