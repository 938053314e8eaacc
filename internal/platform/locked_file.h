#ifndef GLEANWRIGHT_PLATFORM_LOCKED_FILE_H_
#define GLEANWRIGHT_PLATFORM_LOCKED_FILE_H_

// A file held open for reading and writing under an exclusive lock (flock on
// POSIX, LockFileEx on Windows) for the object's whole life, so that a second
// program, or a second object in this one, is refused the same file. Other
// programs may still read it: on Windows the lock covers one byte far past
// any end, since Windows locks are mandatory.
//
// One object is used by one thread at a time. Operations return "" on success
// and the failure's text otherwise ("<op> <path>: <reason>").

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class LockedFile {
 public:
  enum class OpenError {
    kNone,
    kMissing,  // opening an existing file: there is none
    kLocked,   // another holder has the lock
    kReadOnly,  // the file may not be written (a read-only mount, or no permission)
    kIO,       // any other failure, or creating a file that exists already
  };

  // Opens the file at path (UTF-8) and takes the lock without waiting for it.
  // With create, makes a new file (0644) and refuses one that exists. On
  // failure returns null and sets *error and *detail.
  static std::unique_ptr<LockedFile> Open(const std::string& path, bool create, OpenError* error,
                                          std::string* detail);

  // Releases the lock and closes the file.
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // The whole file from its start into *out. The write position is then
  // unspecified: Truncate sets it.
  std::string ReadAll(std::string* out);
  // Cuts the file to size bytes and moves the write position to its end.
  std::string Truncate(uint64_t size);
  // Writes all of data at the write position.
  std::string Write(std::string_view data);
  // Brings what was written to the disk (fdatasync / FlushFileBuffers).
  std::string Sync();

  const std::string& Path() const { return path_; }

 private:
  LockedFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

  const std::string path_;
  const intptr_t handle_;  // a file descriptor, or a Win32 HANDLE
};

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_LOCKED_FILE_H_
