// Runs the tool's packing phase of the system flow on a folder of downloaded patches, as
// `--package` does after the downloads: one archive per patch folder, package archives,
// digests, signed manifests, clean-up. For timing and peak-memory measurements.
//
//   packing_bench <download folder (windows/1103)> <packages folder> <signing key>
//
// Every subfolder of the download folder is one patch, its name the analog id, holding an
// installer and the metadata.json that names it, as a download leaves them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "console/logger.h"
#include "packaging/patch_archives.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <download folder> <packages folder> <signing key>\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  std::vector<pelko::OSPatchDetail> patches;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (!entry.is_directory()) continue;
    pelko::OSPatchDetail record;
    record.ID = entry.path().filename().string();
    record.ReleaseDate = "01/09/2024";
    record.Title = "Benchmark update " + record.ID;
    patches.push_back(record);
  }
  std::sort(patches.begin(), patches.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (std::size_t i = 0; i < patches.size(); ++i) patches[i].KBID = 5000000 + static_cast<std::int64_t>(i);

  pelko::console::InitLogger("packing_bench");
  const auto start = std::chrono::steady_clock::now();
  std::vector<pelko::DownloadedPatch<pelko::OSPatchDetail>> downloaded;
  for (const auto& record : patches) {
    // The download hands on the file it wrote: here the one file beside metadata.json.
    std::string file;
    for (const auto& entry : fs::directory_iterator(fs::path(argv[1]) / record.ID)) {
      if (entry.is_regular_file() && entry.path().filename() != "metadata.json") file = entry.path().filename().string();
    }
    downloaded.push_back({record, record.ID, file, 0});
  }
  if (auto packed = pelko::packSystemPatches(downloaded, argv[1], argv[2], argv[3]); !packed) {
    std::fprintf(stderr, "%s\n", packed.error().text().c_str());
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "%zu patches packed in %.3f s\n", patches.size(), elapsed.count());
  return 0;
}
