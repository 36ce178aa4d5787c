#include "platform/linux/core_dumps.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace {

// Bit 4 alone: the ELF headers of the mapped files, which a backtrace needs, and none of the
// anonymous (0, 1), file-backed (2, 3), huge-page (5, 6) or DAX (7, 8) memory.
constexpr char kElfHeadersOnly[] = "0x10";

}  // namespace

void keepPrivateMemoryOutOfDumps(bool allowCoreDumps) {
  if (allowCoreDumps) return;
  // The filter first: once the process is not dumpable, its /proc files belong to root.
  const int fd = ::open("/proc/self/coredump_filter", O_WRONLY | O_CLOEXEC);
  const bool filtered = fd >= 0 && ::write(fd, kElfHeadersOnly, sizeof kElfHeadersOnly - 1) > 0;
  const int filterError = errno;
  if (fd >= 0) ::close(fd);
  if (!filtered) {
    say(std::string("the core dump filter could not be set (") + std::strerror(filterError) +
        "); a core dump taken by root may hold dictated text and clips");
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    say(std::string("the process could not be made non-dumpable (") + std::strerror(errno) +
        "); programs of the same user may read its memory");
  }
}

}  // namespace mv::linux_platform
