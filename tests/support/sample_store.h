#pragma once

// The hosts of a store written by tools/make_sample_store.py, served by one TestServer:
//
//   TestServer server;
//   ServeSampleStore(server, root);   // the store may be generated below `root` afterwards
//
// Besides the store's files as they are, the generator writes a rules file at the top of the
// store (kSampleStoreRulesFile) that gives the download host its behaviour:
//
//   token <value>                              the access token the host expects
//   token-prefix <path prefix>                 paths that answer 403 without ?token=<value>
//   disposition <path> <file> <name>           <file> of the store, announced as <name> in a
//                                              Content-Disposition header
//   redirect <path> <target path>              302 to another path of this server
//   filelist <path> <folder>                   the Office file list: <folder>/<Channel>/<Arch>/
//                                              <version>/<lid>.json of the store, by query
//
// The rules are read on every request. Routes set on the server directly still come first, so a
// test can break one path of the store (server.Serve(path, {.status = 404})).

#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_server.h"

namespace pelko::test {

inline constexpr std::string_view kSampleStoreRulesFile = "sample-store-routes.txt";

// Serves the store below `root` at the server's top, with the rules of its rules file.
void ServeSampleStore(TestServer& server, std::filesystem::path root);

// The access token of the store's rules file; empty while there is none.
std::string SampleStoreToken(const std::filesystem::path& root);

}  // namespace pelko::test
