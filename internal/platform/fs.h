#ifndef GLEANWRIGHT_PLATFORM_FS_H_
#define GLEANWRIGHT_PLATFORM_FS_H_

// Files and folders. Paths are UTF-8 text on every platform; on Windows they
// reach the system as UTF-16. Functions that can fail return "" on success and
// the failure's text otherwise ("<op> <path>: <reason>"), and never throw.
// Safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A filesystem path from UTF-8 text, and back.
std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string UTF8FromPath(const std::filesystem::path& path);

// dir and name joined with the platform's separator; no separator is added
// when dir already ends in one. An empty dir gives name.
std::string JoinPath(std::string_view dir, std::string_view name);

// The folder part of path ("." when it has none).
std::string ParentDir(const std::string& path);

// Creates the folder with every missing parent (0755 where the platform has
// permission bits). "" when the folder exists afterwards, else the failure
// (for example a file of that name in the way).
std::string MakeDirs(const std::string& path);

// The outcome of a bounded read.
struct ReadResult {
  std::string error;      // "" on success
  bool tooLarge = false;  // the source held more than the limit allowed
  bool ok() const { return error.empty(); }
};

// Reads the whole regular file at path into *data, refusing anything that is
// not a regular file (a folder, a FIFO, a device) without blocking on it, and
// any file of more than limit bytes. On failure *data is left empty.
ReadResult ReadFile(const std::string& path, size_t limit, std::string* data);

// ReadFile with the outcome as one text: "" on success, else the failure's
// text, including "read PATH: more than the N MiB it may have" for a file over
// limit (TooLargeText) and running out of memory. *data is left empty on failure.
std::string ReadWholeFile(const std::string& path, std::string* data, size_t limit);

// The text of the refusal of what (a path, "standard input") for holding more
// than limit bytes: the limit in MiB when it is a whole number of them.
std::string TooLargeText(const std::string& what, size_t limit);

// Reads an open stream (standard input, say) to its end into *data, failing
// with tooLarge as soon as more than limit bytes arrive.
ReadResult ReadStream(std::FILE* in, size_t limit, std::string* data);

// Replaces the file at path with data: makes the containing folder with its
// parents, writes a temporary file "<path>.tmp.<pid>.<n>" beside the target
// (0644), flushes it to the disk and renames it over path. On error the target
// keeps its old content (or stays absent) and the temporary file is removed.
std::string AtomicWriteFile(const std::string& path, std::string_view data);

// Writes the file at path whole, in pieces, for data too large to hold at
// once: the pieces go to a temporary file "<path>.tmp.<pid>.<n>" beside the
// target, and Commit flushes it to the disk and renames it over path. Until
// Commit succeeds the target keeps its old content (or stays absent); a writer
// destroyed uncommitted, or one whose write failed, removes its temporary file.
// One writer is used by one thread at a time.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Makes the containing folder and the temporary file.
  std::string Open();
  // Appends data; after a failure every later call fails the same way.
  std::string Write(std::string_view data);
  std::string Commit();

 private:
  void discard();

  const std::string path_;
  std::string tmp_;
  std::string error_;
  intptr_t handle_ = -1;  // a file descriptor, or a Win32 HANDLE
};

// Appends bytes to the file at path with one append-mode write, creating the
// file (0644) when missing. Returns false on any failure.
bool AppendFile(const std::string& path, std::string_view bytes);

// ---- Replacing a file by another ----

// Renames the file at from to to, replacing a file already at to. "" on
// success, else the failure ("rename <from>: <reason>"); both files then stay
// as they were. (Not "ReplaceFile": windows.h takes that name for a macro.)
std::string RenameOver(const std::string& from, const std::string& to);

}  // namespace platform

#endif  // GLEANWRIGHT_PLATFORM_FS_H_
