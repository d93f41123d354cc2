#include "support/special_files.h"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelko::test {

bool MakeFifo(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

bool EndsWithoutWaitingOn(const std::filesystem::path& fifo, const std::function<void()>& call) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
#ifndef _WIN32
  if (!ended) {
    // Both ends at once, which never waits: a reader's or a writer's open returns, and the
    // close then ends a read with the end of the file.
    const int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (other >= 0) ::close(other);
  }
#else
  (void)fifo;
#endif
  runner.join();
  return ended;
}

}  // namespace pelko::test
