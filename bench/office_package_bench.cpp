// Builds one Office package from a content delivery network and file-list service given by
// their base addresses, and prints the outcome and how long the Office files took to fetch;
// bench/office_package.py times it and reads its peak memory.
//
//   office_package_bench <cdn-url> <file-list-url> <output-dir>
//
// The exit code is 0 when the package was built.

#include <chrono>
#include <iostream>
#include <string>

#include "catalogue/records.h"
#include "console/logger.h"
#include "download/office_package.h"
#include "net/http.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: office_package_bench <cdn-url> <file-list-url> <output-dir>\n";
    return 2;
  }
  pelko::ThirdPartyPatchDetail patch;
  patch.Signature = "3029";
  patch.ID = 1;
  patch.LatestVersion = "16.0.17928.20114";
  patch.Architecture = "64-bit";
  patch.Language = "en-US";
  patch.Channel = "Current";
  patch.ProductReleaseID = "O365ProPlusRetail";
  patch.ProductName = "Microsoft 365 Apps for Enterprise";
  patch.ReleaseDate = "01/02/2024";

  pelko::net::HttpClient client;
  const pelko::DownloadOutcome out = pelko::downloadOfficePackage(pelko::appPatchFolder(argv[3], patch).value(), patch,
                                                                  pelko::OfficeSources{client, argv[1], argv[2]});
  if (out.Err) {
    std::cerr << out.Err->text() << "\n";
    return 1;
  }
  std::cout << out.Message << "\n"
            << out.Size << " bytes of Office files\n"
            << "fetch seconds: " << std::chrono::duration<double>(out.Duration).count() << "\n";
  return 0;
}
