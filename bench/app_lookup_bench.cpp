// Reads an application filter file and looks its filters up in the aggregation and
// association files, then asks the confirmation prompt on standard input, as the tool's
// application flow does; for timing and peak-memory measurements.
//
//   app_lookup_bench <filters.csv> <patch_aggregation.json> <patch_associations.json> <mode>
//
// The blocks go to standard output and logs/ of the working directory, like the tool's.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "catalogue/app_lookup.h"
#include "console/logger.h"
#include "driver/prompt.h"
#include "filters/app_filters.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <filters.csv> <patch_aggregation.json> <patch_associations.json> <mode>\n",
                 argv[0]);
    return 2;
  }
  const auto layout = pelko::filterLayoutFromMode(std::stoll(argv[4]));
  pelko::console::InitLogger("app_lookup_bench");
  const auto start = std::chrono::steady_clock::now();
  auto filters = pelko::readAppPatchFilters(argv[1], layout);
  if (!filters) {
    std::fprintf(stderr, "filters: %s\n", filters.error().text().c_str());
    return 1;
  }
  auto found = pelko::lookUpAppPatches(argv[2], argv[3], *filters, layout);
  if (!found) {
    std::fprintf(stderr, "lookup: %s\n", found.error().text().c_str());
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const bool confirmed = pelko::confirmDownload(std::cin);
  if (!confirmed) pelko::console::Info("Cancelled.");
  std::fprintf(stderr, "%zu filters, %zu patches, %.3f s up to the prompt\n", filters->size(), found->size(),
               elapsed.count());
  return 0;
}
