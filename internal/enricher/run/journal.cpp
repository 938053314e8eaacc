#include "enricher/run/journal.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "enricher/run/output.h"
#include "platform/utf16.h"

namespace enricher {

namespace {

using Json = nlohmann::ordered_json;

std::string toHex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool fromHex(const Json& j, std::string* out) {
  if (!j.is_string()) return false;
  const std::string& s = j.get_ref<const std::string&>();
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The record is written by hand rather than through a JSON tree: it happens
// once per finished domain under the batch's callback lock, and a tree of 32
// keys costs several times the text it makes.

// Appends s as a JSON string: quotes, backslashes and control characters
// escaped as a JSON writer does, every byte that is not valid UTF-8 replaced
// by U+FFFD. Returns false when such a byte was met.
bool appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool valid = true;
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n;
      if (decodeRune(s, i, &n) == 0xFFFD && n == 1) {
        out.append("\xEF\xBF\xBD");
        valid = false;
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return valid;
}

// Appends the record object; when bytes is given, also fills it with the
// "bytes" object's members for the texts that are not valid UTF-8.
void appendRecord(std::string& out, const DomainResult& r, std::string* bytes) {
  out.push_back('{');
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(k);
    out.append("\":");
  };
  auto exact = [bytes](const char* k, std::string value) {
    if (!bytes) return;
    if (!bytes->empty()) bytes->push_back(',');
    bytes->append("\"").append(k).append("\":").append(value);
  };
  ForEachField(r, [&](const char* k, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    key(k);
    if constexpr (std::is_same_v<T, std::string>) {
      if (!appendString(out, value)) exact(k, "\"" + toHex(value) + "\"");
    } else if constexpr (std::is_same_v<T, int64_t>) {
      out.append(std::to_string(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      out.append(value ? "true" : "false");
    } else {
      bool valid = true;
      out.push_back('[');
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out.push_back(',');
        valid = appendString(out, value[i]) && valid;
      }
      out.push_back(']');
      if (!valid) {
        std::string list = "[";
        for (size_t i = 0; i < value.size(); ++i) {
          if (i) list.push_back(',');
          list.append("\"").append(toHex(value[i])).append("\"");
        }
        exact(k, list + "]");
      }
    }
  });
  key("provenance");
  bool valid = true;
  out.push_back('[');
  for (size_t i = 0; i < r.Provenance.size(); ++i) {
    const ContactSource& p = r.Provenance[i];
    if (i) out.push_back(',');
    out.append("{\"kind\":");
    appendString(out, p.Kind);
    out.append(",\"value\":");
    valid = appendString(out, p.Value) && valid;
    out.append(",\"page\":");
    valid = appendString(out, p.Page) && valid;
    out.push_back('}');
  }
  out.push_back(']');
  out.push_back('}');
  if (!valid) {
    std::string list = "[";
    for (size_t i = 0; i < r.Provenance.size(); ++i) {
      if (i) list.push_back(',');
      list.append("{\"value\":\"").append(toHex(r.Provenance[i].Value));
      list.append("\",\"page\":\"").append(toHex(r.Provenance[i].Page)).append("\"}");
    }
    exact("provenance", list + "]");
  }
}

bool readStringList(const Json& j, std::vector<std::string>* out, bool hex) {
  if (!j.is_array()) return false;
  out->clear();
  for (const auto& v : j) {
    if (!v.is_string()) return false;
    if (hex) {
      std::string s;
      if (!fromHex(v, &s)) return false;
      out->push_back(std::move(s));
    } else {
      out->push_back(v.get<std::string>());
    }
  }
  return true;
}

bool readRecord(const Json& rec, const Json& bytes, DomainResult* out) {
  if (!rec.is_object() || !(bytes.is_null() || bytes.is_object())) return false;
  DomainResult r;
  bool ok = true;
  ForEachField(r, [&](const char* key, auto& value) {
    if (!ok) return;
    auto it = rec.find(key);
    if (it == rec.end()) {
      ok = false;
      return;
    }
    const Json* exact = nullptr;
    if (bytes.is_object()) {
      auto b = bytes.find(key);
      if (b != bytes.end()) exact = &*b;
    }
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::string>) {
      if (exact) {
        ok = fromHex(*exact, &value);
      } else {
        ok = it->is_string();
        if (ok) value = it->template get<std::string>();
      }
    } else if constexpr (std::is_same_v<T, int64_t>) {
      ok = it->is_number_integer();
      if (ok) value = it->template get<int64_t>();
    } else if constexpr (std::is_same_v<T, bool>) {
      ok = it->is_boolean();
      if (ok) value = it->template get<bool>();
    } else {
      ok = exact ? readStringList(*exact, &value, true) : readStringList(*it, &value, false);
    }
  });
  if (!ok) return false;
  auto prov = rec.find("provenance");
  if (prov != rec.end()) {  // a record written before provenance has none
    if (!prov->is_array()) return false;
    const Json* exact = nullptr;
    if (bytes.is_object()) {
      auto b = bytes.find("provenance");
      if (b != bytes.end()) exact = &*b;
    }
    if (exact && (!exact->is_array() || exact->size() != prov->size())) return false;
    for (size_t i = 0; i < prov->size(); ++i) {
      const Json& p = (*prov)[i];
      if (!p.is_object()) return false;
      ContactSource s;
      const std::pair<const char*, std::string*> fields[] = {
          {"kind", &s.Kind}, {"value", &s.Value}, {"page", &s.Page}};
      for (const auto& [key, field] : fields) {
        auto f = p.find(key);
        if (f == p.end() || !f->is_string()) return false;
        *field = f->get<std::string>();
      }
      if (exact) {
        const Json& e = (*exact)[i];
        if (!e.is_object() || !e.contains("value") || !e.contains("page")) return false;
        if (!fromHex(e["value"], &s.Value) || !fromHex(e["page"], &s.Page)) return false;
      }
      r.Provenance.push_back(std::move(s));
    }
  }
  *out = std::move(r);
  return true;
}

bool readHeader(const Json& j, JournalHeader* h) {
  if (!j.is_object()) return false;
  auto format = j.find("journal");
  if (format == j.end() || !format->is_number_integer() || *format != kJournalFormat) return false;
  auto version = j.find("version");
  auto domains = j.find("domains");
  auto options = j.find("options");
  if (version == j.end() || !version->is_string()) return false;
  if (domains == j.end() || options == j.end() || !options->is_object()) return false;
  if (!readStringList(*domains, &h->Domains, false)) return false;
  h->Version = version->get<std::string>();
  auto pages = options->find("pages");
  auto timeout = options->find("timeout_ms");
  auto retry = options->find("retry_429");
  if (pages == options->end() || !pages->is_number_integer()) return false;
  if (timeout == options->end() || !timeout->is_number_integer()) return false;
  if (retry == options->end() || !retry->is_boolean()) return false;
  h->Pages = pages->get<int>();
  h->TimeoutMs = timeout->get<int64_t>();
  h->RetryOn429 = retry->get<bool>();
  h->ShardIndex = 0;
  h->ShardCount = 1;
  if (auto shard = j.find("shard"); shard != j.end()) {
    if (!shard->is_object()) return false;
    auto index = shard->find("index");
    auto count = shard->find("count");
    if (index == shard->end() || count == shard->end() || !index->is_number_integer() ||
        !count->is_number_integer())
      return false;
    const int64_t k = index->get<int64_t>(), n = count->get<int64_t>();
    if (n < 1 || n > 100000 || k < 0 || k >= n) return false;
    h->ShardIndex = static_cast<int>(k);
    h->ShardCount = static_cast<int>(n);
  }
  return true;
}

enum class LineKind { kBad, kRecord, kComplete };

LineKind readLine(std::string_view line, JournalEntry* entry) {
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return LineKind::kBad;
  if (auto c = j.find("complete"); c != j.end()) {
    return c->is_boolean() && c->get<bool>() ? LineKind::kComplete : LineKind::kBad;
  }
  auto row = j.find("row");
  auto rec = j.find("record");
  if (row == j.end() || rec == j.end() || !row->is_number_integer()) return LineKind::kBad;
  const int64_t r = row->get<int64_t>();
  if (r < 0 || r > INT32_MAX) return LineKind::kBad;
  entry->Row = static_cast<int>(r);
  auto bytes = j.find("bytes");
  if (!readRecord(*rec, bytes == j.end() ? Json() : *bytes, &entry->Record)) return LineKind::kBad;
  return LineKind::kRecord;
}

}  // namespace

std::string RecordToJSON(const DomainResult& r) {
  std::string out;
  out.reserve(1024);
  appendRecord(out, r, nullptr);
  return out;
}

std::string JournalHeaderLine(const JournalHeader& h) {
  Json j = Json::object();
  j["journal"] = kJournalFormat;
  j["version"] = h.Version;
  j["domains"] = h.Domains;
  j["options"] = Json{{"pages", h.Pages}, {"timeout_ms", h.TimeoutMs}, {"retry_429", h.RetryOn429}};
  if (h.ShardCount > 1) j["shard"] = Json{{"index", h.ShardIndex}, {"count", h.ShardCount}};
  return dump(j) + "\n";
}

bool ParseJournalHeader(std::string_view line, JournalHeader* header) {
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  return !j.is_discarded() && readHeader(j, header);
}

JournalLine ParseJournalLine(std::string_view line, JournalEntry* entry) {
  switch (readLine(line, entry)) {
    case LineKind::kRecord: return JournalLine::kRecord;
    case LineKind::kComplete: return JournalLine::kComplete;
    default: return JournalLine::kBad;
  }
}

bool ParseRecordJSON(std::string_view line, DomainResult* record) {
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  return !j.is_discarded() && readRecord(j, Json(), record);
}

std::string JournalRecordLine(int row, const DomainResult& r) {
  std::string out = "{\"row\":" + std::to_string(row) + ",\"record\":";
  out.reserve(1024);
  std::string bytes;
  appendRecord(out, r, &bytes);
  if (!bytes.empty()) out.append(",\"bytes\":{").append(bytes).append("}");
  out.append("}\n");
  return out;
}

std::string JournalCompleteLine(int64_t done, int64_t total) {
  return dump(Json{{"complete", true}, {"done", done}, {"total", total}}) + "\n";
}

JournalError ParseJournal(std::string_view text, JournalContents* out, size_t* validBytes) {
  using Kind = JournalError::Kind;
  *out = JournalContents();
  *validBytes = 0;
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return {Kind::kDamaged, "journal header line incomplete"};
  {
    Json j = Json::parse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (j.is_discarded() || !readHeader(j, &out->Header)) {
      return {Kind::kDamaged, "journal header line unreadable"};
    }
  }
  size_t pos = end + 1;
  *validBytes = pos;
  const size_t rows = out->Header.Domains.size();
  for (int lineNo = 2; pos < text.size(); ++lineNo) {
    end = text.find('\n', pos);
    if (end == std::string_view::npos) break;  // torn: the write never finished
    JournalEntry entry;
    LineKind kind = readLine(text.substr(pos, end - pos), &entry);
    if (kind == LineKind::kBad) {
      // Only the last line may be torn; anything after it means damage.
      if (end + 1 >= text.size()) break;
      return {Kind::kDamaged, "journal line " + std::to_string(lineNo) + " unreadable"};
    }
    if (kind == LineKind::kComplete) {
      out->Complete = true;
    } else {
      if (static_cast<size_t>(entry.Row) >= rows ||
          entry.Record.Domain != out->Header.Domains[static_cast<size_t>(entry.Row)]) {
        return {Kind::kMismatch, "journal line " + std::to_string(lineNo) + ": row " +
                                     std::to_string(entry.Row) + " does not match the domain list"};
      }
      out->Entries.push_back(std::move(entry));
    }
    pos = end + 1;
    *validBytes = pos;
  }
  return {};
}

bool FinishedRecord(const DomainResult& r) {
  return !r.Domain.empty() && r.Status != kStatusQueued && r.Note != "Stopped";
}

std::vector<DomainResult> JournalTable(const JournalContents& c) {
  std::vector<DomainResult> table;
  table.reserve(c.Header.Domains.size());
  for (const auto& d : c.Header.Domains) table.push_back(QueuedResult(d));
  for (const auto& e : c.Entries) table[static_cast<size_t>(e.Row)] = e.Record;
  return table;
}

void RecordRunOptions(const Settings& s, JournalHeader* h) {
  h->Pages = s.MaxPages;
  h->TimeoutMs = int64_t{s.TimeoutSec} * 1000;
  h->RetryOn429 = s.RetryOn429;
}

Settings WithJournalOptions(Settings s, const JournalHeader& h) {
  s.MaxPages = h.Pages;
  s.TimeoutSec = static_cast<int>(h.TimeoutMs / 1000);
  s.RetryOn429 = h.RetryOn429;
  return s;
}

std::vector<int> PendingRows(const std::vector<DomainResult>& table) {
  std::vector<int> rows;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!FinishedRecord(table[i])) rows.push_back(static_cast<int>(i));
  }
  return rows;
}

// --- the file --------------------------------------------------------------

#ifdef _WIN32

namespace {

std::string winError(const std::string& op, const std::string& path, DWORD code) {
  return op + " " + path + ": " + std::system_category().message(static_cast<int>(code));
}

// The lock covers one byte far past any journal's end: Windows locks are
// mandatory, and a lock over the data would stop other programs reading it.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

struct JournalWriter::File {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;

  ~File() {
    if (h == INVALID_HANDLE_VALUE) return;
    OVERLAPPED ov{};
    ov.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
  }

  JournalError open(bool create) {
    h = CreateFileW(platform::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, create ? CREATE_NEW : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      auto kind = !create && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                      ? JournalError::Kind::kMissing
                      : JournalError::Kind::kIO;
      return {kind, winError("open", path, code)};
    }
    OVERLAPPED ov{};
    ov.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
      return {JournalError::Kind::kLocked, winError("lock", path, code)};
    }
    return {};
  }

  std::string readAll(std::string* out) {
    out->clear();
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return winError("seek", path, GetLastError());
    char buf[65536];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) return winError("read", path, GetLastError());
      if (got == 0) return std::string();
      out->append(buf, got);
    }
  }

  std::string truncateAndSeek(uint64_t size) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
      return winError("truncate", path, GetLastError());
    }
    return std::string();
  }

  std::string write(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
        return winError("write", path, GetLastError());
      }
      done += wrote;
    }
    return std::string();
  }

  std::string sync() {
    return FlushFileBuffers(h) ? std::string() : winError("sync", path, GetLastError());
  }
};

#else

namespace {

std::string posixError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::generic_category().message(err);
}

}  // namespace

struct JournalWriter::File {
  int fd = -1;
  std::string path;

  ~File() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }

  JournalError open(bool create) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0644);
    if (fd < 0) {
      int err = errno;
      auto kind = !create && err == ENOENT ? JournalError::Kind::kMissing : JournalError::Kind::kIO;
      return {kind, posixError("open", path, err)};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      fd = -1;
      auto kind = err == EWOULDBLOCK ? JournalError::Kind::kLocked : JournalError::Kind::kIO;
      return {kind, posixError("lock", path, err)};
    }
    return {};
  }

  std::string readAll(std::string* out) {
    out->clear();
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return posixError("read", path, errno);
      }
      if (n == 0) return std::string();
      out->append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

  std::string truncateAndSeek(uint64_t size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return posixError("truncate", path, errno);
    if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return posixError("seek", path, errno);
    return std::string();
  }

  std::string write(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return posixError("write", path, errno);
      }
      done += static_cast<size_t>(n);
    }
    return std::string();
  }

  std::string sync() {
    return ::fdatasync(fd) == 0 ? std::string() : posixError("sync", path, errno);
  }
};

#endif

// --- the writer ------------------------------------------------------------

std::unique_ptr<JournalWriter> JournalWriter::Create(const std::string& path, const JournalHeader& h,
                                                     JournalWriterOptions options, JournalError* err) {
  auto file = std::make_unique<File>();
  file->path = path;
  if ((*err = file->open(true))) return nullptr;
  std::string failure = file->write(JournalHeaderLine(h));
  if (failure.empty()) failure = file->sync();
  if (!failure.empty()) {
    *err = {JournalError::Kind::kIO, failure};
    return nullptr;
  }
  *err = {};
  return std::unique_ptr<JournalWriter>(new JournalWriter(std::move(file), std::move(options)));
}

std::unique_ptr<JournalWriter> JournalWriter::Resume(const std::string& path, const std::string& version,
                                                     const std::vector<std::string>* domains,
                                                     JournalContents* contents,
                                                     JournalWriterOptions options, JournalError* err) {
  auto file = std::make_unique<File>();
  file->path = path;
  if ((*err = file->open(false))) return nullptr;
  std::string text;
  if (std::string failure = file->readAll(&text); !failure.empty()) {
    *err = {JournalError::Kind::kIO, failure};
    return nullptr;
  }
  size_t valid = 0;
  if ((*err = ParseJournal(text, contents, &valid))) return nullptr;
  if (contents->Header.Version != version) {
    *err = {JournalError::Kind::kVersion,
            "journal written by version " + contents->Header.Version + ", this is " + version};
    return nullptr;
  }
  if (domains && *domains != contents->Header.Domains) {
    *err = {JournalError::Kind::kMismatch,
            "the input's " + std::to_string(domains->size()) + " domains differ from the journal's " +
                std::to_string(contents->Header.Domains.size())};
    return nullptr;
  }
  if (std::string failure = file->truncateAndSeek(valid); !failure.empty()) {
    *err = {JournalError::Kind::kIO, failure};
    return nullptr;
  }
  *err = {};
  return std::unique_ptr<JournalWriter>(new JournalWriter(std::move(file), std::move(options)));
}

JournalWriter::JournalWriter(std::unique_ptr<File> file, JournalWriterOptions options)
    : file_(std::move(file)), options_(std::move(options)) {
  thread_ = std::thread([this] { loop(); });
}

JournalWriter::~JournalWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> io(ioMu_);
  writeOut();
}

void JournalWriter::Append(int row, const DomainResult& r) { enqueue(JournalRecordLine(row, r), true); }

void JournalWriter::MarkComplete(int64_t done, int64_t total) {
  enqueue(JournalCompleteLine(done, total), false);
}

void JournalWriter::enqueue(std::string line, bool record) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return;
    buffer_ += line;
    if (record) wake = ++pending_ >= options_.syncRecords;
  }
  if (wake) cv_.notify_all();
}

bool JournalWriter::Flush() {
  std::lock_guard<std::mutex> io(ioMu_);
  return writeOut();
}

bool JournalWriter::Failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

void JournalWriter::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, options_.syncInterval,
                 [this] { return stopping_ || (pending_ > 0 && pending_ >= options_.syncRecords); });
    if (stopping_ || failed_) break;  // a failed journal takes no more lines
    if (buffer_.empty()) {
      pending_ = 0;
      continue;
    }
    lock.unlock();
    {
      std::lock_guard<std::mutex> io(ioMu_);
      writeOut();
    }
    lock.lock();
  }
}

bool JournalWriter::writeOut() {
  std::string data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return false;
    data.swap(buffer_);
    pending_ = 0;
  }
  if (data.empty()) return true;
  std::string failure = file_->write(data);
  if (failure.empty()) failure = file_->sync();
  if (failure.empty()) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    buffer_.clear();
    pending_ = 0;
  }
  if (options_.onFailure) options_.onFailure(failure);
  return false;
}

}  // namespace enricher
