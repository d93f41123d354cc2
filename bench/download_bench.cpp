// Runs the system flow's download phase alone: the scheduler with the system installer download
// over one shared HTTP client, for a list of records made by bench/download_bench.py.
//
//   download_bench <list> <output-dir> <threads>
//
// Each line of <list> is "<id>\t<url>\t<sha1>". The exit code is 0 when every record downloaded.

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/records.h"
#include "download/os_installer.h"
#include "download/scheduler.h"
#include "utils/http.h"
#include "utils/logger.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: download_bench <list> <output-dir> <threads>\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  std::vector<pelko::OSPatchDetail> patches;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    pelko::OSPatchDetail patch;
    std::getline(fields, patch.ID, '\t');
    std::getline(fields, patch.DownloadLink.Link, '\t');
    std::getline(fields, patch.DownloadLink.SHA1, '\t');
    patch.KBID = static_cast<std::int64_t>(patches.size());
    patch.ReleaseDate = "01/02/2024";
    patch.Tag = "bench";
    patches.push_back(std::move(patch));
  }

  pelko::utils::InitLogger("PelkoPatchingTool");
  pelko::utils::HttpClient client;
  const pelko::utils::Clocks clocks = pelko::utils::SystemClocks();
  const auto done = pelko::downloadPatches<pelko::OSPatchDetail>(
      patches, argv[2], std::stoi(argv[3]), std::chrono::nanoseconds::zero(),
      [](const pelko::OSPatchDetail& p) { return p.ID; },
      [&](const std::string& dir, const pelko::OSPatchDetail& p) {
        return pelko::downloadOSPatchInstaller(dir, p, client, clocks);
      });
  std::cerr << done.size() << " of " << patches.size() << " downloaded\n";
  return done.size() == patches.size() ? 0 : 1;
}
