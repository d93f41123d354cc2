/*
 * Drives a download target whose bytes outlive one attempt, on real files in a fresh temporary
 * folder. Open looks for a `.partial` file and a `.partial.validator` file beside the target;
 * after that either Restart begins anew or Continue appends, Write adds bytes, and Commit turns
 * them into the target and clears both side files. The state shared between attempts is what lies
 * on disk, so tests end an attempt by letting the object leave its scope and then open the same
 * target again. The later tests put links and FIFOs under the side files' names, before or after
 * Open, and check that the file outside keeps its bytes.
 */
#include "io/resumable_file.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/atomic_file.h"
#include "io/platform.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace pelko::io {
namespace {

namespace fs = std::filesystem;

// The order of a directory_iterator is unspecified, so the names are sorted before callers compare
// them with a literal list. Subfolders are listed by name but not entered.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ResumableFileTest, KeptBytesOutliveTheObjectAndTheStaleSweepUntilCommit) {
  test::TempDir dir;
  const fs::path target = dir / "setup.exe";
  {
    ResumableFile first = ResumableFile::Open(target);
    // The folder is new, so there is no earlier state to pick up.
    EXPECT_EQ(first.KeptBytes(), 0u);
    ASSERT_TRUE(first.Restart("\"v1\"").has_value());
    ASSERT_TRUE(first.Write("abc").has_value());
  }  // a broken attempt: the object goes, the bytes stay
  // The sweep must tell `.part` from `.partial`: this file goes, while setup.exe.partial, which
  // begins the same way, has to stay.
  test::WriteFile(dir / "setup.exe.0badf00d.part", "a killed run's temporary");
  RemoveStaleTemporaries(target);
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"setup.exe.partial", "setup.exe.partial.validator"}));

  ResumableFile next = ResumableFile::Open(target);
  // Both facts come from disk alone, since the first object is gone: three bytes of "abc" and the
  // validator with its quotes intact.
  EXPECT_EQ(next.KeptBytes(), 3u);
  EXPECT_EQ(next.Validator(), "\"v1\"");
  ASSERT_TRUE(next.Continue().has_value());
  ASSERT_TRUE(next.Write("def").has_value());
  // ReadKept hands out what was there at Open and not what this attempt added: "abc" without
  // "def". Size counts both, 3 + 3 = 6.
  std::string kept;
  ASSERT_TRUE(next.ReadKept([&kept](std::string_view data) { kept += data; }).has_value());
  EXPECT_EQ(kept, "abc");
  EXPECT_EQ(next.Size(), 6u);
  ASSERT_TRUE(next.Commit().has_value());
  EXPECT_EQ(test::ReadFile(target), "abcdef");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"setup.exe"});
#ifndef _WIN32  // Windows files have no group or other permissions
  // The mask picks just the two write bits, so the read bits may be whatever the process's umask
  // gives.
  EXPECT_EQ((fs::status(target).permissions() & (fs::perms::group_write | fs::perms::others_write)), fs::perms::none);
#endif
}

// A run may be killed at any moment: bytes on disk must always lie beside the validator of
// the response they came from, and the buffered and the written pieces keep their order.
TEST(ResumableFileTest, BytesOnDiskAlwaysHaveTheirValidatorAndKeepTheirOrder) {
  test::TempDir dir;
  const fs::path target = dir / "setup.exe";
  const fs::path partial = dir / "setup.exe.partial";
  const fs::path validator = dir / "setup.exe.partial.validator";
  // An empty partial may lack a validator, because there are no bytes to attribute wrongly. Once
  // it has bytes, the validator must be there and name "v2"; a leftover "v1" counts as a failure.
  // fs::file_size throws on a missing file, so this may run only after Restart has created the
  // partial.
  const auto bytesOnDiskHaveValidator = [&] {
    return fs::file_size(partial) == 0 || (fs::exists(validator) && test::ReadFile(validator) == "\"v2\"");
  };
  test::WriteFile(validator, "\"v1\"");  // left by an attempt at another version
  ResumableFile state = ResumableFile::Open(target);
  ASSERT_TRUE(state.Restart("\"v2\"").has_value());
  std::string expected;
  // Small and large pieces alternate, 100 + 307200 + 10 + 204800 + 102400 = 614510 bytes, so that
  // a large piece follows a small one that may still be buffered. A different letter for each
  // piece makes a swapped or lost one show up in the final comparison.
  for (const std::string& piece : {std::string(100, 'a'), std::string(300 * 1024, 'b'), std::string(10, 'c'),
                                   std::string(200 * 1024, 'd'), std::string(100 * 1024, 'e')}) {
    ASSERT_TRUE(state.Write(piece).has_value());
    expected += piece;
    // Checked after each piece, since a kill could fall between two writes; the message gives the
    // total reached.
    EXPECT_TRUE(bytesOnDiskHaveValidator()) << expected.size();
  }
  // Guards the check above: had nothing reached the disk, the helper would have passed on its
  // empty-file branch alone.
  EXPECT_GT(fs::file_size(partial), 0u);
  EXPECT_EQ(state.Size(), expected.size());
  ASSERT_TRUE(state.Commit().has_value());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 614510 bytes.
  EXPECT_TRUE(test::ReadFile(target) == expected);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"setup.exe"});

  // A small file that is suspended still leaves its validator for the next attempt.
  {
    // There is no Commit or flush call here: by the closing brace both the three bytes and the
    // validator must be on disk, because the next Open has nothing else to go by.
    ResumableFile small = ResumableFile::OpenInNewFolder(dir / "small.cab");
    ASSERT_TRUE(small.Restart("\"s1\"").has_value());
    ASSERT_TRUE(small.Write("xyz").has_value());
  }
  ResumableFile next = ResumableFile::Open(dir / "small.cab");
  EXPECT_EQ(next.KeptBytes(), 3u);
  EXPECT_EQ(next.Validator(), "\"s1\"");
}

TEST(ResumableFileTest, StateThatCannotBeContinuedIsDroppedOnOpen) {
  struct Case {
    const char* what;
    // For both fields nullopt means the file is not created at all, while a string, even an empty
    // one, creates it.
    std::optional<std::string> bytes;
    std::optional<std::string> validator;
  };
  // The value with a line break matters because a validator is sent back in a request field, where
  // CR LF would begin another field.
  const Case cases[] = {
      {"bytes without a validator (a response that named none, or a run killed before it was written)", "abc",
       std::nullopt},
      {"a validator without bytes", std::nullopt, "\"v1\""},
      {"no bytes yet", "", "\"v1\""},
      {"an empty validator", "abc", ""},
      {"a validator with a line break, not one we wrote", "abc", "\"v1\"\r\nX-Injected: 1"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path target = dir / "f.cab";
    if (c.bytes) test::WriteFile(dir / "f.cab.partial", *c.bytes);
    if (c.validator) test::WriteFile(dir / "f.cab.partial.validator", *c.validator);
    ResumableFile state = ResumableFile::Open(target);
    // Checked while the object is alive and before any Restart, so Open itself has to do the
    // dropping. The empty listing also shows that no target file was made.
    EXPECT_EQ(state.KeptBytes(), 0u) << c.what;
    EXPECT_EQ(state.Validator(), "") << c.what;
    EXPECT_TRUE(Entries(dir.path()).empty()) << c.what;
  }
}

// The folder starts with a complete pair that could be continued. If Restart left the old
// validator in place, the new bytes would lie beside "old", and the next attempt would continue
// them as if they belonged to that response.
TEST(ResumableFileTest, RestartWithoutValidatorKeepsNothingForLater) {
  test::TempDir dir;
  const fs::path target = dir / "f.cab";
  test::WriteFile(dir / "f.cab.partial", "old");
  test::WriteFile(dir / "f.cab.partial.validator", "\"old\"");
  {
    ResumableFile state = ResumableFile::Open(target);
    ASSERT_TRUE(state.Restart("").has_value());
    ASSERT_TRUE(state.Write("new").has_value());
  }
  EXPECT_EQ(ResumableFile::Open(target).KeptBytes(), 0u);
}

// Bytes under the final name are not resume state; they simply stand there until Commit. Commit
// must replace them, not fail because the name is taken, and as "new" is shorter than the old
// text, a leftover tail would show.
TEST(ResumableFileTest, CommitReplacesAFileAnEarlierRunLeft) {
  test::TempDir dir;
  const fs::path target = dir / "setup.exe";
  test::WriteFile(target, "an earlier run's bytes");
  ResumableFile state = ResumableFile::Open(target);
  ASSERT_TRUE(state.Restart("").has_value());
  ASSERT_TRUE(state.Write("new").has_value());
  auto committed = state.Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  EXPECT_EQ(test::ReadFile(target), "new");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"setup.exe"});
}

TEST(ResumableFileTest, PackingSweepRemovesOnlyResumeState) {
  test::TempDir dir;
  fs::create_directories(dir / "Office/Data");
  // The last two names look like resume state but have no target name in front of the suffix, so
  // they must survive, as must the finished b.cab.
  for (const char* name : {"Office/Data/a.cab.partial", "Office/Data/a.cab.partial.validator", "Office/Data/b.cab",
                           "setup.exe", "partial", ".partial"}) {
    test::WriteFile(dir / name, "x");
  }
  RemoveResumeStateBelow(dir.path());
  EXPECT_EQ(Entries(dir / "Office/Data"), std::vector<std::string>{"b.cab"});
  // The sort goes by byte value: the dot comes first, then the capital O, then the small letters.
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{".partial", "Office", "partial", "setup.exe"}));
}

// The kept part and its validator lie in a folder others may write to. What stands under their
// names and is no regular file is not the tool's: it is dropped (a link as itself, its target
// untouched), never followed, read through or waited on, and the download starts over.
TEST(ResumableFileTest, KeptStateThatIsNoRegularFileIsDroppedWithoutTouchingWhatItPointsTo) {
  // Each case sets one flag. The other file is then a regular one with valid content, so the odd
  // file alone is the reason for dropping the pair.
  struct Case {
    const char* what;
    bool partialIsLink;
    bool validatorIsLink;
    bool validatorIsFifo;
    bool partialIsFifo;
  };
  const Case cases[] = {
      {"the kept part a link to a file outside", true, false, false, false},
      {"the validator a link to a file outside", false, true, false, false},
      {"the validator a FIFO nobody writes to", false, false, true, false},
      {"the kept part a FIFO", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path target = dir / "setup.exe";
    const fs::path partial = dir / "setup.exe.partial";
    const fs::path validator = dir / "setup.exe.partial.validator";
    const fs::path outside = dir / "outside.bin";
    // The content is itself a valid validator, so following a link to it would succeed and show:
    // three kept bytes through a linked validator, or four through a linked partial.
    test::WriteFile(outside, "\"v1\"");
    bool made = true;
    if (c.partialIsLink) made = test::MakeSymlink(outside, partial);
    else if (c.partialIsFifo) made = test::MakeFifo(partial);
    else test::WriteFile(partial, "abc");
    if (c.validatorIsLink) made = made && test::MakeSymlink(outside, validator);
    else if (c.validatorIsFifo) made = made && test::MakeFifo(validator);
    else test::WriteFile(validator, "\"v1\"");
    if (!made) continue;  // no links or FIFOs on this system

    // Lives outside the lambda so that the state can be used after the watched call, and is
    // optional because there is no state until Open has returned.
    std::optional<ResumableFile> state;
    ASSERT_TRUE(test::EndsWithoutWaitingOn(validator, [&] { state = ResumableFile::Open(target); }));
    EXPECT_EQ(state->KeptBytes(), 0u);
    EXPECT_EQ(state->Validator(), "");
    // The sound half of the pair goes too, since neither file is of use without the other.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"outside.bin"});
    ASSERT_TRUE(state->Restart("\"v2\"").has_value());
    ASSERT_TRUE(state->Write("fresh").has_value());
    ASSERT_TRUE(state->Commit().has_value());
    EXPECT_EQ(test::ReadFile(target), "fresh");
    // Looked at after Commit, because Restart, Write and Commit work under the same names the
    // links had.
    EXPECT_EQ(test::ReadFile(outside), "\"v1\"");
  }
}

// A link put in place of the kept part or its validator after the state was opened is refused
// or replaced as itself: the file it points to is never appended to, read or overwritten.
TEST(ResumableFileTest, ALinkPutInPlaceWhileTheDownloadRunsIsNeverWrittenThrough) {
  test::TempDir dir;
  const fs::path target = dir / "setup.exe";
  const fs::path partial = dir / "setup.exe.partial";
  const fs::path validator = dir / "setup.exe.partial.validator";
  const fs::path outside = dir / "outside.bin";
  test::WriteFile(outside, "not the tool's");
  test::WriteFile(partial, "abc");
  test::WriteFile(validator, "\"v1\"");
  // Open sees two regular files and accepts them, so the refusals below have to come from the
  // later calls.
  ResumableFile kept = ResumableFile::Open(target);
  ASSERT_EQ(kept.KeptBytes(), 3u);
  // A link cannot be created under a name that exists, so the regular file has to go first.
  fs::remove(partial);
  if (!test::MakeSymlink(outside, partial)) GTEST_SKIP() << "no symbolic links here";

  auto continued = kept.Continue();
  ASSERT_FALSE(continued.has_value());
  EXPECT_EQ(continued.error().text(), "open " + partial.string() + ": " + std::string(kSymbolicLink));
  // Reading is checked on its own, as a refused Continue says nothing about it; the error begins
  // with "read" instead of "open".
  auto read = kept.ReadKept([](std::string_view) {});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "read " + partial.string() + ": " + std::string(kSymbolicLink));
  EXPECT_EQ(test::ReadFile(outside), "not the tool's");

  // A fresh start: the validator written before the first bytes replaces a link put there.
  ResumableFile fresh = ResumableFile::OpenInNewFolder(dir / "other.exe");
  ASSERT_TRUE(fresh.Restart("\"v2\"").has_value());
  ASSERT_TRUE(test::MakeSymlink(outside, dir / "other.exe.partial.validator"));
  ASSERT_TRUE(fresh.Write(std::string(300 * 1024, 'x')).has_value());
  // The object is still alive here, so it is the Write, not the destructor, that has to have put
  // the validator in place.
  EXPECT_EQ(test::ReadFile(dir / "other.exe.partial.validator"), "\"v2\"");
  EXPECT_FALSE(fs::is_symlink(dir / "other.exe.partial.validator"));
  EXPECT_EQ(test::ReadFile(outside), "not the tool's");
}

}  // namespace
}  // namespace pelko::io
