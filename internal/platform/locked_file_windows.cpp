/*
 * Holds an exclusive lock on an open file for as long as the LockedFile lives. Open either returns
 * an object that owns the locked handle or releases what it took and fills in the error. The other
 * methods share that handle and its file position: ReadAll rewinds first and ends at the end of
 * the file, Truncate leaves the position at the new end, and Write goes on from where it stands.
 */
#include "platform/locked_file.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/utf16.h"

namespace platform {
namespace {

std::string winError(const std::string& op, const std::string& path, DWORD code) {
  return op + " " + path + ": " + std::system_category().message(static_cast<int>(code));
}

// The lock covers one byte far past any file's end: a lock over the data
// would stop other programs reading it.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::unique_ptr<LockedFile> LockedFile::Open(const std::string& path, bool create, OpenError* error,
                                             std::string* detail) {
  // CREATE_NEW fails when the file exists, so create never takes over an old file. Sharing reads
  // and writes lets a second opener get this far and fail at the lock, as kLocked.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *error = !create && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ? OpenError::kMissing
             : code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT                ? OpenError::kReadOnly
                                                                                        : OpenError::kIO;
    *detail = winError("open", path, code);
    return nullptr;
  }
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  // Fails at once instead of waiting for the other holder.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    // Taken before CloseHandle, which may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(h);
    *error = OpenError::kLocked;
    *detail = winError("lock", path, code);
    return nullptr;
  }
  *error = OpenError::kNone;
  detail->clear();
  return std::unique_ptr<LockedFile>(new LockedFile(path, reinterpret_cast<intptr_t>(h)));
}

LockedFile::~LockedFile() {
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  // The range must match the one locked in Open exactly.
  UnlockFileEx(handleOf(handle_), 0, 1, 0, &ov);
  CloseHandle(handleOf(handle_));
}

std::string LockedFile::ReadAll(std::string* out) {
  HANDLE h = handleOf(handle_);
  out->clear();
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return winError("seek", path_, GetLastError());
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) return winError("read", path_, GetLastError());
    // A successful read of 0 bytes means the end of the file.
    if (got == 0) return std::string();
    out->append(buf, got);
  }
}

std::string LockedFile::Truncate(uint64_t size) {
  HANDLE h = handleOf(handle_);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends at the current position, so the seek comes first.
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    return winError("truncate", path_, GetLastError());
  }
  return std::string();
}

std::string LockedFile::Write(std::string_view data) {
  HANDLE h = handleOf(handle_);
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile counts in a DWORD, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) return winError("write", path_, GetLastError());
    done += wrote;
  }
  return std::string();
}

std::string LockedFile::Sync() {
  return FlushFileBuffers(handleOf(handle_)) ? std::string() : winError("sync", path_, GetLastError());
}

}  // namespace platform
