/*
 * Keeps one descriptor open under an flock, from Open until the destructor closes it. Reading goes
 * by explicit offsets, while Write uses the descriptor's own position, which Truncate sets. To
 * append after reopening, a caller therefore calls Truncate with the length to keep, then Write,
 * then Sync.
 */
#include "platform/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {
namespace {

std::string errnoError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::generic_category().message(err);
}

}  // namespace

std::unique_ptr<LockedFile> LockedFile::Open(const std::string& path, bool create, OpenError* error,
                                             std::string* detail) {
  // O_CLOEXEC matters for the lock too: a program started from here would otherwise inherit the
  // descriptor and keep the lock alive after this object is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0644);
  if (fd < 0) {
    // ENOENT while creating means a missing folder, so it becomes kIO, as does the EEXIST that
    // O_EXCL gives for an existing file.
    const int err = errno;
    *error = !create && err == ENOENT                           ? OpenError::kMissing
             : err == EROFS || err == EACCES || err == EPERM ? OpenError::kReadOnly
                                                             : OpenError::kIO;
    *detail = errnoError("open", path, err);
    return nullptr;
  }
  // flock belongs to the open file, not the process, so a second Open within this program is
  // refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    *error = err == EWOULDBLOCK ? OpenError::kLocked : OpenError::kIO;
    *detail = errnoError("lock", path, err);
    return nullptr;
  }
  *error = OpenError::kNone;
  detail->clear();
  return std::unique_ptr<LockedFile>(new LockedFile(path, fd));
}

LockedFile::~LockedFile() {
  ::close(static_cast<int>(handle_));  // closing releases the lock
}

// After a failure *out keeps what was read up to then.
std::string LockedFile::ReadAll(std::string* out) {
  const int fd = static_cast<int>(handle_);
  out->clear();
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path_, errno);
    }
    if (n == 0) return std::string();
    out->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

std::string LockedFile::Truncate(uint64_t size) {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return errnoError("truncate", path_, errno);
  // ftruncate leaves the position alone; writing from an old one past the new end would leave a
  // gap of zeros.
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return errnoError("seek", path_, errno);
  return std::string();
}

// A failure may leave the first part of data in the file; Truncate can cut it back to a known
// size.
std::string LockedFile::Write(std::string_view data) {
  const int fd = static_cast<int>(handle_);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return std::string();
}

std::string LockedFile::Sync() {
  return ::fdatasync(static_cast<int>(handle_)) == 0 ? std::string() : errnoError("sync", path_, errno);
}

}  // namespace platform
