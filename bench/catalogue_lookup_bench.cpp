// Reads a system filter file and looks its filters up in a catalogue, as the tool's
// system flow does up to the prompt; for timing and peak-memory measurements.
//
//   catalogue_lookup_bench <filters.csv> <patch_system_aggregation.json> <mode>
//
// The blocks go to standard output and logs/ of the working directory, like the tool's.

#include <chrono>
#include <cstdio>
#include <string>

#include "catalogue/os_lookup.h"
#include "console/logger.h"
#include "filters/os_filters.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <filters.csv> <catalogue.json> <mode>\n", argv[0]);
    return 2;
  }
  const std::int64_t mode = std::stoll(argv[3]);
  pelko::console::InitLogger("catalogue_lookup_bench");
  const auto start = std::chrono::steady_clock::now();
  const pelko::FilterLayout layout = pelko::filterLayoutFromMode(mode);
  auto filters = pelko::readOSPatchFilters(argv[1], layout);
  if (!filters) {
    std::fprintf(stderr, "filters: %s\n", filters.error().text().c_str());
    return 1;
  }
  auto found = pelko::lookUpOSPatches(argv[2], *filters, layout);
  if (!found) {
    std::fprintf(stderr, "lookup: %s\n", found.error().text().c_str());
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "%zu filters, %zu patches, %.3f s\n", filters->size(), found->size(), elapsed.count());
  return 0;
}
