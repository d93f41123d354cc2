#pragma once

// Files that are not regular files, for the tests of what the tool refuses to read or write
// through: FIFOs that nobody writes to, and symbolic links.

#include <filesystem>
#include <functional>

namespace pelko::test {

// Makes a FIFO at `path`; false where the platform has none at a path (Windows).
bool MakeFifo(const std::filesystem::path& path);

// Makes a symbolic link at `link` to `target`; false where links cannot be made (Windows
// without the privilege).
bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Runs `call`, which must not wait for someone at the other end of the FIFO `fifo`. When it is
// still running after a generous bound it is waiting there (a regression): the FIFO's other end
// is opened and closed so that the call ends, and the result is false. Never a measure of speed.
bool EndsWithoutWaitingOn(const std::filesystem::path& fifo, const std::function<void()>& call);

}  // namespace pelko::test
