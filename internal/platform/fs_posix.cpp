/*
 * Reads, replaces and appends to files through POSIX calls, turning errno into the failure texts.
 * An AtomicFileWriter goes from Open through any number of Write calls to Commit; handle_ is -1
 * whenever it owns no temporary file, and error_ keeps the first failure so that later calls
 * repeat it. Temporary names draw on one counter shared by the whole process, which keeps writers
 * on different threads apart even for the same target.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {
namespace {

std::atomic<uint64_t> tempFileSeq{0};

// Takes err as a value because a close or unlink between the failure and the message may change
// errno.
std::string errnoError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::generic_category().message(err);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Works from the top down by recursion: for "a/b/c" it first calls itself for "a/b" and then "a",
// whose parent "." ends the climb, and each level is made on the way back.
std::string MakeDirs(const std::string& path) {
  if (path.empty()) return "mkdir : " + std::generic_category().message(ENOENT);
  if (isDir(path)) return std::string();
  const std::string parent = ParentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (std::string err = MakeDirs(parent); !err.empty()) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Another thread or process may have made the folder since the check above, which counts as
    // success. Anything else of that name is reported as ENOTDIR, which says more than "File
    // exists".
    if (err == EEXIST) return isDir(path) ? std::string() : errnoError("mkdir", path, ENOTDIR);
    return errnoError("mkdir", path, err);
  }
  return std::string();
}

ReadResult ReadFile(const std::string& path, size_t limit, std::string* data) {
  data->clear();
  // O_NONBLOCK so that opening a FIFO does not wait for a writer; the type
  // check below refuses it before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {errnoError("open", path, errno), false};
  struct stat st;
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return {errnoError("stat", path, err), false};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {"open " + path + ": not a regular file", false};
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return {"read " + path + ": larger than " + std::to_string(limit) + " bytes", true};
  }
  std::string buf;
  buf.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  // Reads until read returns 0 instead of trusting st_size, which is only a hint: the file may
  // grow or shrink, and files under /proc report 0 yet have content.
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {errnoError("read", path, err), false};
    }
    if (n == 0) break;
    if (buf.size() + static_cast<size_t>(n) > limit) {  // grew while we read it
      ::close(fd);
      return {"read " + path + ": larger than " + std::to_string(limit) + " bytes", true};
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  *data = std::move(buf);
  return {};
}

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

// Does nothing without an open temporary file, so the destructor may call it after a failed Write
// or after Commit.
void AtomicFileWriter::discard() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));
  ::unlink(tmp_.c_str());
  handle_ = -1;
}

std::string AtomicFileWriter::Open() {
  if (std::string err = MakeDirs(ParentDir(path_)); !err.empty()) return error_ = err;
  const uint64_t seq = tempFileSeq.fetch_add(1) + 1;
  // For path "d/x" in process 77 the first name is "d/x.tmp.77.1". Being in the target's folder
  // keeps the rename within one filesystem, where it is atomic.
  tmp_ = path_ + ".tmp." + std::to_string(getpid()) + "." + std::to_string(seq);
  // O_TRUNC empties a file of the same name left by a dead process whose id has come round again.
  const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error_ = errnoError("open", tmp_, errno);
  handle_ = fd;
  return std::string();
}

std::string AtomicFileWriter::Write(std::string_view data) {
  if (!error_.empty()) return error_;
  if (handle_ < 0) return error_ = "write " + path_ + ": not open";
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errnoError("write", tmp_, errno);
      discard();
      return error_;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  return std::string();
}

std::string AtomicFileWriter::Commit() {
  if (!error_.empty()) return error_;
  if (handle_ < 0) return error_ = "write " + path_ + ": not open";
  // The data reaches the disk before the rename, so a crash leaves either the
  // old file or the new one, never an empty or partial one.
  const int fd = static_cast<int>(handle_);
  // From here Commit owns the descriptor and the temporary file; otherwise the destructor would
  // close the number again, perhaps after another open had reused it.
  handle_ = -1;
  std::string err;
  if (::fsync(fd) != 0) err = errnoError("sync", tmp_, errno);
  // The descriptor is closed even when fsync failed, but err keeps the earlier failure, and the
  // rename runs only if both succeeded.
  if (::close(fd) != 0 && err.empty()) err = errnoError("close", tmp_, errno);
  if (err.empty() && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errnoError("rename " + tmp_, path_, errno);
  if (!err.empty()) {
    ::unlink(tmp_.c_str());
    return error_ = err;
  }
  // Make the rename itself durable; a failure here leaves a complete file
  // either way, so it is not reported.
  const int dfd = ::open(ParentDir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::string();
}

bool AppendFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // O_APPEND moves to the end and writes in one step, so appenders do not overwrite each other.
  // There is no retry: a short write returns false, with the part written left in the file.
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

// ---- Replacing a file by another ----

std::string RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename", from, errno);
  return std::string();
}

}  // namespace platform
