/*
 * Reads, replaces and appends to files through Win32 calls, widening UTF-8 paths just before they
 * reach the system. AtomicFileWriter holds its HANDLE as an integer in handle_, with -1 for none,
 * and passes from Open through Write to Commit; error_ keeps a failure for later calls to repeat.
 * Handles are closed before the file behind them is renamed or deleted, an order Windows needs
 * here because the temporary file is opened without sharing.
 */
#include "platform/fs.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>

#include "platform/utf16.h"

namespace platform {
namespace {

std::atomic<uint64_t> tempFileSeq{0};

// Reads the thread's last error code, so it must run before another Win32 call such as CloseHandle
// can replace it; callers build the text first and clean up afterwards.
std::string lastError(const std::string& op, const std::string& path) {
  const DWORD code = GetLastError();
  return op + " " + path + ": " + std::system_category().message(static_cast<int>(code));
}

}  // namespace

std::string MakeDirs(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = PathFromUTF8(path);
  std::filesystem::create_directories(p, ec);
  // An error is ignored when the folder is there all the same, for instance because another
  // process made it at that moment.
  if (ec && !std::filesystem::is_directory(p)) return "mkdir " + path + ": " + ec.message();
  // A call without an error is checked as well, so that a file in the way is still reported.
  if (!ec && !std::filesystem::is_directory(p)) return "mkdir " + path + ": not a directory";
  return std::string();
}

ReadResult ReadFile(const std::string& path, size_t limit, std::string* data) {
  data->clear();
  // A folder is caught here because CreateFileW would refuse it with a mere access error. A
  // missing path gives INVALID_FILE_ATTRIBUTES and goes on, so that the open below reports the
  // reason.
  const DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return {"open " + path + ": not a regular file", false};
  }
  // Sharing everything lets other programs write, rename or delete the file while it is read.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {lastError("open", path), false};
  if (GetFileType(h) != FILE_TYPE_DISK) {  // a pipe, console or device
    CloseHandle(h);
    return {"open " + path + ": not a regular file", false};
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    std::string err = lastError("stat", path);
    CloseHandle(h);
    return {err, false};
  }
  if (static_cast<uint64_t>(size.QuadPart) > limit) {
    CloseHandle(h);
    return {"read " + path + ": larger than " + std::to_string(limit) + " bytes", true};
  }
  std::string buf;
  buf.reserve(static_cast<size_t>(size.QuadPart));
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    // The leading :: picks the Win32 function; without it the name would mean platform::ReadFile.
    if (!::ReadFile(h, chunk, sizeof chunk, &got, nullptr)) {
      std::string err = lastError("read", path);
      CloseHandle(h);
      return {err, false};
    }
    if (got == 0) break;
    // The file may have grown since its size was taken, so the limit is checked again for each
    // piece.
    if (buf.size() + got > limit) {
      CloseHandle(h);
      return {"read " + path + ": larger than " + std::to_string(limit) + " bytes", true};
    }
    buf.append(chunk, got);
  }
  CloseHandle(h);
  *data = std::move(buf);
  return {};
}

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

// The handle is closed first: with a share mode of 0, DeleteFileW would fail while it is open.
void AtomicFileWriter::discard() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  DeleteFileW(Widen(tmp_).c_str());
  handle_ = -1;
}

std::string AtomicFileWriter::Open() {
  if (std::string err = MakeDirs(ParentDir(path_)); !err.empty()) return error_ = err;
  const uint64_t seq = tempFileSeq.fetch_add(1) + 1;
  tmp_ = path_ + ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(seq);
  // CREATE_ALWAYS empties a leftover of the same name, and the share mode of 0 keeps other
  // programs out until Commit closes the file.
  HANDLE h = CreateFileW(Widen(tmp_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return error_ = lastError("open", tmp_);
  handle_ = reinterpret_cast<intptr_t>(h);
  return std::string();
}

std::string AtomicFileWriter::Write(std::string_view data) {
  if (!error_.empty()) return error_;
  if (handle_ == -1) return error_ = "write " + path_ + ": not open";
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit length, so data goes in pieces of at most 1 GiB: 2.5 GiB is written
    // as 1, 1 and 0.5. Uncapped, exactly 4 GiB would be cast to 0.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data() + done, chunk, &wrote, nullptr)) {
      error_ = lastError("write", tmp_);
      discard();
      return error_;
    }
    done += wrote;
  }
  return std::string();
}

std::string AtomicFileWriter::Commit() {
  if (!error_.empty()) return error_;
  if (handle_ == -1) return error_ = "write " + path_ + ": not open";
  // The data reaches the disk before the rename, so a crash leaves either the
  // old file or the new one, never an empty or partial one.
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Commit now answers for the handle and the temporary file, so the destructor's discard finds
  // nothing to do.
  handle_ = -1;
  const std::wstring wtmp = Widen(tmp_);
  std::string err;
  if (!FlushFileBuffers(h)) err = lastError("sync", tmp_);
  // Closes even after a failed flush, keeping the first error; the move below needs the handle
  // closed.
  if (!CloseHandle(h) && err.empty()) err = lastError("close", tmp_);
  // MOVEFILE_WRITE_THROUGH waits for the move to reach the disk, the part that syncing the folder
  // plays on POSIX.
  if (err.empty() &&
      !MoveFileExW(wtmp.c_str(), Widen(path_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = lastError("rename " + tmp_, path_);
  }
  if (!err.empty()) {
    DeleteFileW(wtmp.c_str());
    return error_ = err;
  }
  return std::string();
}

bool AppendFile(const std::string& path, std::string_view bytes) {
  // With FILE_APPEND_DATA and no general write access, the system puts each write at the current
  // end of the file, also when several programs append.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

// ---- Replacing a file by another ----

std::string RenameOver(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
  // which could stop halfway.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return lastError("rename", from);
  }
  return std::string();
}

}  // namespace platform
