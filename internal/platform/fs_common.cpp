// The parts of fs.h that are the same on every platform.
#include "platform/fs.h"

#include <new>

namespace platform {

// Going through char8_t makes the filesystem library take the bytes as UTF-8; from plain char,
// Windows would decode them by its code page.
std::filesystem::path PathFromUTF8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string UTF8FromPath(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // back() below needs at least one character, so an empty dir has to leave here.
  if (dir.empty()) return std::string(name);
#ifdef _WIN32
  constexpr char sep = '\\';
  const bool hasSep = dir.back() == '\\' || dir.back() == '/';
#else
  constexpr char sep = '/';
  const bool hasSep = dir.back() == '/';
#endif
  std::string out(dir);
  if (!hasSep) out += sep;
  out += name;
  return out;
}

// "a/b.txt" gives "a" and "b.txt" gives "."; the root "/" is its own parent, so a caller climbing
// upwards must stop when the result equals its input.
std::string ParentDir(const std::string& path) {
  const std::filesystem::path parent = PathFromUTF8(path).parent_path();
  return parent.empty() ? std::string(".") : UTF8FromPath(parent);
}

std::string TooLargeText(const std::string& what, size_t limit) {
  // 8388608 gives "8 MiB" and 1500 gives "1500 bytes"; a limit of 0 divides evenly and reads "0
  // MiB".
  std::string text = limit % (size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                    : std::to_string(limit) + " bytes";
  return "read " + what + ": more than the " + text + " it may have";
}

std::string ReadWholeFile(const std::string& path, std::string* data, size_t limit) {
  try {
    ReadResult r = ReadFile(path, limit, data);
    return r.tooLarge ? TooLargeText(path, limit) : r.error;
  } catch (const std::bad_alloc&) {
    data->clear();
    return "read " + path + ": out of memory";
  }
}

// On an early return the destructor of w removes the temporary file.
std::string AtomicWriteFile(const std::string& path, std::string_view data) {
  AtomicFileWriter w(path);
  if (std::string err = w.Open(); !err.empty()) return err;
  if (std::string err = w.Write(data); !err.empty()) return err;
  return w.Commit();
}

ReadResult ReadStream(std::FILE* in, size_t limit, std::string* data) {
  data->clear();
  std::string buf;
  char chunk[65536];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, in);
    if (n > 0) {
      // Checked before appending, so buf never outgrows limit; a stream of exactly limit bytes
      // still passes.
      if (buf.size() + n > limit) return {"read: more than " + std::to_string(limit) + " bytes", true};
      buf.append(chunk, n);
    }
    // A short count means the end or an error, and ferror tells which. A stream of exactly 65536
    // bytes takes a second round that reads 0.
    if (n < sizeof chunk) {
      if (std::ferror(in)) return {"read: read error", false};
      break;
    }
  }
  *data = std::move(buf);
  return {};
}

}  // namespace platform
