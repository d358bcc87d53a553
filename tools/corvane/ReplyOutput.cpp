// Writing the reply of "send": standard output, devices, or regular files replaced whole.
#include "ReplyOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace corvanetool {

namespace {

std::string SystemReason(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::string WriteReply(const std::string& path, const std::string& bytes) {
  if (path.empty() || path == "-") {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0)
      return SystemReason("cannot write the reply");
    return {};
  }
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) return "cannot write " + path + ": it is a folder";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return SystemReason("cannot open " + path);
    const bool written = WriteAll(fd, bytes);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return written ? std::string() : SystemReason("cannot write " + path);
  }
  const std::filesystem::path target(path);
  const std::string folder =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string temporary = folder + "/." + target.filename().string() + ".corvane-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return SystemReason("cannot create a file in " + folder);
  // New files get the usual mode (mkstemp makes them owner-only).
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int reason = written ? errno : saved;
    ::unlink(temporary.c_str());
    errno = reason;
    return SystemReason("cannot write " + path);
  }
  return {};
}

std::string RemoteName(const std::string& url) {
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest.erase(0, scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return {};
  const size_t last = rest.rfind('/');
  return rest.substr(last + 1);
}

}  // namespace corvanetool
