// Two packs of large compressible files written at the same time: each archive deflates its
// large files on a helper thread beside its own and hashes its blocks on a third, and the
// buffers the pieces are deflated in are kept per thread between archives. In a
// ThreadSanitizer build this is the test that finds a race among them.

#include <gtest/gtest.h>

#include <barrier>
#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/zip_writer.h"
#include "crypto/digest.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace pelko::archive {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::WriteFile;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Log-like text whose figures drift, so it deflates well but not to nothing.
std::string LogText(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string text;
  text.reserve(size + 128);
  while (text.size() < size) {
    text += "2024-01-09 10:00:" + std::to_string(gen() % 60) + ", Info CBS package " +
            std::to_string(gen() % (1 + text.size() / 8192)) + " state " + std::to_string(gen() % 7) + "\n";
  }
  text.resize(size);
  return text;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One pack's files: large text that is deflated in several pairs of pieces, in one pair, and
// just above the size that is split at all; data that is stored; and small files.
std::vector<fs::path> WritePack(const fs::path& folder, unsigned seed) {
  const struct {
    std::string name;
    std::string content;
  } files[] = {
      {"cbs.log", LogText(9 * kMiB + 7, seed)},
      {"dism.log", LogText(3 * kMiB + 1, seed + 1)},
      {"setup.log", LogText(700 * 1024, seed + 2)},
      {"payload.bin", RandomBytes(3 * kMiB / 2, seed)},
      {"metadata.json", "{\"seed\": " + std::to_string(seed) + "}\n"},
      {"notes/readme.txt", LogText(3000, seed + 3)},
  };
  std::vector<fs::path> paths;
  for (const auto& f : files) {
    WriteFile(folder / f.name, f.content);
    paths.push_back(folder / f.name);
  }
  return paths;
}

std::string Sha256Of(const fs::path& file) { return crypto::GenerateSHA256(file).value_or("unreadable"); }

// Info-ZIP tests every entry, then extracts them so each can be compared with its source.
void ExpectArchiveHolds(const fs::path& zip, const std::vector<fs::path>& sources, const fs::path& base,
                        const fs::path& extractTo) {
  SCOPED_TRACE(zip.filename().string());
  auto tested = RunCommand("unzip -tq " + ShellQuote(zip), true);
  EXPECT_EQ(tested.exitCode, 0) << tested.output;
  auto extracted = RunCommand("unzip -q " + ShellQuote(zip) + " -d " + ShellQuote(extractTo), true);
  ASSERT_EQ(extracted.exitCode, 0) << extracted.output;
  for (const fs::path& source : sources) {
    const fs::path name = base.empty() ? source.filename() : source.lexically_relative(base);
    EXPECT_EQ(ReadFile(extractTo / name), ReadFile(source)) << name;
  }
  EXPECT_LT(fs::file_size(zip), 8 * kMiB) << "the text was not deflated";
}

TEST(PackingStressTest, TwoPacksOfLargeFilesAtOnce) {
  test::TempDir dir;
  struct Pack {
    fs::path folder;
    std::vector<fs::path> files;
    fs::path folderZip;
    fs::path filesZip;
    std::string folderDigest;
    std::string filesDigest;
    Status folderDone;
    Status filesDone;
  };
  std::vector<Pack> packs(2);
  for (unsigned i = 0; i < packs.size(); ++i) {
    Pack& pack = packs[i];
    pack.folder = dir / ("patch" + std::to_string(i));
    pack.files = WritePack(pack.folder, 100 * (i + 1));
    pack.folderZip = dir / ("folder" + std::to_string(i) + ".zip");
    pack.filesZip = dir / ("files" + std::to_string(i) + ".zip");
  }

  // Each thread writes two archives, so the second one reuses the thread's buffers.
  std::barrier start(static_cast<std::ptrdiff_t>(packs.size()));
  std::vector<std::thread> threads;
  for (Pack& pack : packs) {
    threads.emplace_back([&pack, &start] {
      start.arrive_and_wait();
      pack.folderDone = ZipFolder(pack.folder, pack.folderZip, &pack.folderDigest);
      pack.filesDone = ZipFiles(pack.files, pack.filesZip, &pack.filesDigest);
    });
  }
  for (std::thread& t : threads) t.join();

  for (std::size_t i = 0; i < packs.size(); ++i) {
    const Pack& pack = packs[i];
    SCOPED_TRACE("pack " + std::to_string(i));
    ASSERT_TRUE(pack.folderDone.has_value()) << pack.folderDone.error().text();
    ASSERT_TRUE(pack.filesDone.has_value()) << pack.filesDone.error().text();
    EXPECT_EQ(pack.folderDigest, Sha256Of(pack.folderZip));
    EXPECT_EQ(pack.filesDigest, Sha256Of(pack.filesZip));
    ExpectArchiveHolds(pack.folderZip, pack.files, pack.folder, dir / ("out-folder" + std::to_string(i)));
    ExpectArchiveHolds(pack.filesZip, pack.files, {}, dir / ("out-files" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace pelko::archive
