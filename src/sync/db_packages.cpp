#include "sync/db_packages.h"

#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/logger.h"
#include "io/atomic_file.h"
#include "io/platform.h"
#include "net/http.h"

namespace pelko {
namespace {

namespace fs = std::filesystem;

void fetchPackage(net::HttpClient& client, const std::string& url, std::string_view fileName,
                  const fs::path& target) {
  // What a run killed mid-transfer left beside the package.
  io::RemoveStaleTemporaries(target);
  net::DownloadResult fetched = net::DownloadFile(url, target, client);
  if (!fetched.error) return;
  // Neither a partial body nor a copy from an earlier run may pass for the current package.
  if (const std::error_code ec = io::RemoveFile(target)) {
    console::Warning("Failed to remove failed download {}: {}", target.string(),
                     fmt::format("remove {}: {}", target.string(), io::HeldFileReason(ec, {target})));
  }
  console::Error("Failed to download {}: {}\n", fileName, *fetched.error);
}

}  // namespace

void downloadDatabasePackages(const std::string& packageStoreUrl, const fs::path& packagesDirPath,
                              net::HttpClient& client) {
  if (auto created = io::CreateDirectories(packagesDirPath, 0755); !created) {
    // The fetches below then fail to create their files and say so.
    console::Error("Error creating output directory: {}\n", created.error());
  }
  console::Info("Downloading databases packages...\n");

  std::vector<std::jthread> workers;
  workers.reserve(databasePackages.size());
  for (const DatabasePackage& package : databasePackages) {
    auto work = [&client, url = fmt::format("{}/{}", packageStoreUrl, package.storePath),
                 fileName = package.fileName, target = packagesDirPath / package.fileName] {
      fetchPackage(client, url, fileName, target);
    };
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had: the package is still fetched, on this thread.
      work();
    }
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace pelko
