// Runs one flow's download phase alone: the scheduler with the flow's installer download over
// one shared HTTP client, for a list of records made by bench/download_bench.py.
//
//   download_bench <list> <output-dir> <threads> [os|app]
//
// os (the default): each line of <list> is "<id>\t<url>\t<sha1>", fetched as system patches.
// app: each line is "<id>\t<url>\t<sha256>", fetched as application installers; links carry the
// token placeholder, and the token comes from PATCH_DOWNLOAD_TOKEN as in the product.
// The exit code is 0 when every record downloaded.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/records.h"
#include "console/logger.h"
#include "download/app_installer.h"
#include "download/folder_claims.h"
#include "download/os_installer.h"
#include "download/scheduler.h"
#include "io/clock.h"
#include "net/http.h"

namespace {

// Turns a tab-separated list into the product's own patch records and pushes them through its
// scheduler. The entry point checks the arguments, reads the whole list into memory, then hands it
// to one of two runners. Each runner fills the remaining record fields with fixed or counted
// values and passes the scheduler two callbacks, one giving a record's id and one fetching it.
// Success is judged by comparing the number of results with the number of records.
struct Line {
  std::string id;
  std::string url;
  std::string digest;
};

// Splits each line at its tabs. A line with fewer than three fields leaves the rest empty instead
// of failing, text after a third tab is ignored, and blank lines give no record.
std::vector<Line> ReadList(std::ifstream& list) {
  std::vector<Line> lines;
  for (std::string text; std::getline(list, text);) {
    if (text.empty()) continue;
    std::istringstream fields(text);
    Line line;
    std::getline(fields, line.id, '\t');
    std::getline(fields, line.url, '\t');
    std::getline(fields, line.digest, '\t');
    lines.push_back(std::move(line));
  }
  return lines;
}

int RunSystem(const std::vector<Line>& lines, const std::string& outputDir, int threads) {
  std::vector<pelko::OSPatchDetail> patches;
  for (const Line& line : lines) {
    pelko::OSPatchDetail patch;
    patch.ID = line.id;
    patch.DownloadLink.Link = line.url;
    patch.DownloadLink.SHA1 = line.digest;
    // Numbers the records by how many came before, so the first line gets 0 and the third gets 2.
    patch.KBID = static_cast<std::int64_t>(patches.size());
    patch.ReleaseDate = "01/02/2024";
    patch.Tag = "bench";
    patches.push_back(std::move(patch));
  }
  pelko::net::HttpClient client;
  const pelko::io::Clocks clocks = pelko::io::SystemClocks();
  pelko::FolderClaims claims;
  const auto done = pelko::downloadPatches<pelko::OSPatchDetail>(
      patches, outputDir, threads, std::chrono::nanoseconds::zero(),
      [](const pelko::OSPatchDetail& p) { return p.ID; },
      [&](const std::string& dir, const pelko::OSPatchDetail& p) {
        // The client, clocks and claims are captured by reference, so every call shares the same
        // ones; they must stay declared ahead of the scheduler call.
        return pelko::downloadOSPatchInstaller(dir, p, client, clocks, claims);
      });
  std::cerr << done.size() << " of " << patches.size() << " downloaded\n";
  // An empty list compares 0 with 0 and counts as success.
  return done.size() == patches.size() ? 0 : 1;
}

int RunApplications(const std::vector<Line>& lines, const std::string& outputDir, int threads) {
  const char* token = std::getenv("PATCH_DOWNLOAD_TOKEN");
  std::vector<pelko::ThirdPartyPatchDetail> patches;
  for (const Line& line : lines) {
    pelko::ThirdPartyPatchDetail patch;
    // Unlike the system flow, which keeps the id as text, this one needs a first field that parses
    // as a number.
    patch.ID = std::stoll(line.id);
    patch.DownloadLink = line.url;
    patch.SHA256 = line.digest;
    patch.Signature = "1001";
    patch.LatestVersion = "1.0.0";
    patch.Architecture = "x64";
    patch.Language = "en";
    patch.ProductName = "Bench App";
    patch.Title = "Bench App 1.0.0";
    patches.push_back(std::move(patch));
  }
  pelko::net::HttpClient client;
  pelko::FolderClaims claims;
  // An unset variable gives a null pointer, which must become an empty string before it is used as
  // text.
  const pelko::AppDownloadContext ctx{client, token ? token : "", pelko::net::RetryWait(pelko::net::SleepBetweenAttempts), pelko::io::SystemClock(),
                                      claims, {}};
  const auto done = pelko::downloadPatches<pelko::ThirdPartyPatchDetail>(
      patches, outputDir, threads, std::chrono::nanoseconds::zero(),
      [](const pelko::ThirdPartyPatchDetail& p) { return std::to_string(p.ID); },
      [&](const std::string& dir, const pelko::ThirdPartyPatchDetail& p) {
        return pelko::downloadAppPatchInstaller(dir, p, ctx);
      });
  std::cerr << done.size() << " of " << patches.size() << " downloaded\n";
  return done.size() == patches.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The fifth argument is read only when it exists; with a wrong count this falls back to "os" and
  // the next test rejects the call.
  const std::string_view flow = argc == 5 ? argv[4] : "os";
  if ((argc != 4 && argc != 5) || (flow != "os" && flow != "app")) {
    std::cerr << "usage: download_bench <list> <output-dir> <threads> [os|app]\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::cerr << "cannot read " << argv[1] << "\n";
    // Usage and list errors exit with 2, which keeps them apart from the 1 of an incomplete
    // download.
    return 2;
  }
  const std::vector<Line> lines = ReadList(list);
  pelko::console::InitLogger("PelkoPatchingTool");
  const int threads = std::stoi(argv[3]);
  return flow == "app" ? RunApplications(lines, argv[2], threads) : RunSystem(lines, argv[2], threads);
}
