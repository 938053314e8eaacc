#include "enricher/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "apperr/codes.h"
#include "enricher/htmlentities.h"

namespace enricher {

namespace {

// Raised with atomic adds and never reset: the first run folder of a process
// gets 1, and so does its first temporary file.
std::atomic<uint64_t> runFolderSeq{0};
std::atomic<uint64_t> tempFileSeq{0};

long processID() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

std::tm localNow() { return apperr::localTime(std::time(nullptr)); }

std::string formatTime(const std::tm& tm, const char* fmt) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Two bytes of the operating system's cryptographic random source. A failure
// leaves zero bytes: the folder name stays unique through pid and counter.
void randomBytes(unsigned char* out, size_t n) {
  std::fill(out, out + n, 0);
#ifdef _WIN32
  BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
#else
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
#endif
}

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string parentDir(const std::string& path) {
  std::filesystem::path parent = fsPath(path).parent_path();
  return parent.empty() ? std::string(".") : utf8Of(parent);
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string lastError(const std::string& op, const std::string& path) {
  DWORD code = GetLastError();
  return op + " " + path + ": " + std::system_category().message(static_cast<int>(code));
}
#else
std::string errnoError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::generic_category().message(err);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
#endif

// --- UTF-8 ---------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  size_t need;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    *len = 1;
    return kReplacement;
  }
  if (i + need >= s.size()) {
    *len = 1;
    return kReplacement;
  }
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *len = 1;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *len = 1;
    return kReplacement;
  }
  *len = need + 1;
  return cp;
}

namespace {

// White space as Unicode's White_Space property has it.
bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct CaseRange {
  char32_t first, last;
  int32_t delta;
  int32_t stride;
};

constexpr CaseRange kLowerRanges[] = {
#include "enricher/lowercase_table.inc"
};

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const CaseRange* end = std::end(kLowerRanges);
  const CaseRange* r = std::upper_bound(std::begin(kLowerRanges), end, c,
                                        [](char32_t v, const CaseRange& cr) { return v < cr.first; });
  if (r == std::begin(kLowerRanges)) return c;
  --r;
  if (c > r->last || (c - r->first) % static_cast<char32_t>(r->stride) != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
}

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = decodeRune(s, i, &n);
    if (!isSpaceRune(c)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  if (first == s.size()) return std::string_view();
  return s.substr(first, last - first);
}

// --- CSV -----------------------------------------------------------------

bool hasCSVSpecial(std::string_view cell) {
  for (char c : cell) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

bool cellNeedsQuotes(std::string_view cell) {
  if (cell.empty()) return false;
  if (cell == "\\.") return true;
  if (hasCSVSpecial(cell)) return true;
  size_t n;
  return isSpaceRune(decodeRune(cell, 0, &n));
}

// Decides on the first character that is not a blank: "  =1+1" is judged by the "=" at index 2 and
// needs the guard, "a=b" does not. A cell of blanks alone has nothing to judge and passes.
bool needsGuard(std::string_view cell) {
  size_t i = cell.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  switch (cell[i]) {
    case '\t': case '\r': case '+': case '-': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Appends one cell by the CSV rules; guard puts the formula apostrophe first.
void appendCell(std::string& out, std::string_view cell, bool guard) {
  // A guarded cell starts with the apostrophe, so only its content can ask for quotes.
  const bool quote = guard ? hasCSVSpecial(cell) : cellNeedsQuotes(cell);
  // The quote must open before the apostrophe so that the apostrophe lies inside the quoted cell.
  // The cell =A1,"x" comes out as "'=A1,""x""".
  if (quote) out.push_back('"');
  if (guard) out.push_back('\'');
  if (!quote) {
    out.append(cell);
    return;
  }
  for (char ch : cell) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

// Writes the data cells of one record through the CSV guard.
class RowWriter {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}
  // The line feed comes from the destructor, so a record is complete only once its writer goes out
  // of scope. Two writers alive on one buffer would mix their cells.
  ~RowWriter() { out_.push_back('\n'); }

  void text(std::string_view cell) {
    separate();
    appendCell(out_, cell, needsGuard(cell));
  }
  // Goes through text() and so through the guard as well: -3 is written as '-3, because it starts
  // with a minus sign.
  void number(int64_t v) {
    const std::string s = std::to_string(v);
    text(s);
  }
  // Several values become one cell, and the guard looks at the joined text, so only its start
  // matters: "+1 555" and "+44 20" give '+1 555; +44 20. An empty list still writes an empty cell,
  // which keeps the later columns in place.
  void list(const std::vector<std::string>& values) {
    if (values.size() == 1) return text(values[0]);
    scratch_.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) scratch_.append("; ");
      scratch_.append(values[i]);
    }
    text(scratch_);
  }

 private:
  void separate() {
    // The count is read before it is raised: the first cell sees 0 and gets no comma, each later
    // one does.
    if (cells_++) out_.push_back(',');
  }
  std::string& out_;
  std::string scratch_;
  int cells_ = 0;
};

// The calls must stay in the order of kMasterHeader, one cell for each of its 26 names. Nothing
// checks this, so a column added or moved here has to change there too.
void appendMasterRow(std::string& out, const DomainResult& r) {
  RowWriter w(out);
  w.text(r.Domain);
  w.text(r.Status);
  w.number(r.HTTPStatus);
  w.text(r.FinalURL);
  w.number(r.PagesCrawled);
  w.text(r.CompanyName);
  w.text(r.Title);
  w.text(r.Language);
  w.list(r.BusinessEmails);
  w.list(r.RoleEmails);
  w.list(r.Phones);
  w.list(r.WhatsApp);
  w.list(r.Telegram);
  w.list(r.Socials);
  w.list(r.ContactForms);
  w.list(r.TechAll);
  w.list(r.TechEcommerce);
  w.list(r.TechCMS);
  w.list(r.TechMarketing);
  w.list(r.TechAnalytics);
  w.list(r.TechInfra);
  w.text(r.SSLIssuer);
  // Without a certificate the cell stays empty, since a 0 would read as a real number of days. The
  // cell itself must be written, or Description and the columns after it would shift left.
  if (r.HasSSL) {
    w.number(r.SSLExpiryDays);
  } else {
    w.text("");
  }
  w.text(r.Description);
  w.text(r.Note);
  w.number(r.DurationMs);
}

constexpr const char* kMasterHeader[] = {
    "Domain", "Status", "HTTP Status", "Final URL", "Pages Crawled", "Company Name",
    "Title", "Language", "Business Emails", "Role Emails", "Phones", "WhatsApp",
    "Telegram", "Social Profiles", "Contact Forms", "Tech Stack (All)", "E-commerce",
    "CMS & Frameworks", "Marketing & CRM", "Analytics & Ads", "Infra & CDN",
    "SSL Issuer", "SSL Expiry Days", "Description", "Note", "Duration (ms)"};

// A set of values that point into the records, which outlive it within
// WriteAll. Values are gathered first and made unique by one sort, which
// walks memory in order where a hash set would chase a node per value.
class ValueSet {
 public:
  void add(std::string_view v) { values_.push_back(v); }
  void addAll(const std::vector<std::string>& values) {
    values_.insert(values_.end(), values.begin(), values.end());
  }
  // The distinct values in ascending byte order.
  const std::vector<std::string_view>& sortedKeys() {
    if (!sorted_) {
      std::sort(values_.begin(), values_.end());
      values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
      sorted_ = true;
    }
    return values_;
  }
  size_t uniqueCount() { return sortedKeys().size(); }

 private:
  std::vector<std::string_view> values_;
  bool sorted_ = false;
};

}  // namespace

std::string SanitizeCSVCell(std::string_view cell) {
  // Adds the apostrophe only; quoting is a separate step. The cell =1,2 becomes '=1,2 and still
  // needs quotes before it can go into a CSV line.
  return needsGuard(cell) ? "'" + std::string(cell) : std::string(cell);
}

// Applies no formula guard, unlike RowWriter; in this file it writes just the fixed header lines.
// The cells a, then b,c, then an empty one give a,"b,c", and a line feed.
void AppendCSVLine(std::string& out, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    const std::string& cell = cells[i];
    if (!cellNeedsQuotes(cell)) {
      out.append(cell);
      continue;
    }
    out.push_back('"');
    for (char ch : cell) {
      if (ch == '"') out.push_back('"');
      out.push_back(ch);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return utf8Of(fsPath(dir) / fsPath(name));
}

std::string readWholeFile(const std::string& path, std::string* data) {
  data->clear();
#ifdef _WIN32
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return "open " + path + ": cannot open file";
  std::string buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return "read " + path + ": read error";
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoError("read", path, err);
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
#endif
  *data = std::move(buf);
  return std::string();
}

std::string makeDirs(const std::string& path) {
#ifdef _WIN32
  std::error_code ec;
  std::filesystem::path p = fsPath(path);
  std::filesystem::create_directories(p, ec);
  if (ec && !std::filesystem::is_directory(p)) return "mkdir " + path + ": " + ec.message();
  if (!ec && !std::filesystem::is_directory(p)) return "mkdir " + path + ": not a directory";
  return std::string();
#else
  if (path.empty()) return "mkdir : " + std::generic_category().message(ENOENT);
  if (isDir(path)) return std::string();
  std::string parent = parentDir(path);
  if (parent != path && parent != "." && parent != "/") {
    std::string err = makeDirs(parent);
    if (!err.empty()) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST) return isDir(path) ? std::string() : errnoError("mkdir", path, ENOTDIR);
    return errnoError("mkdir", path, err);
  }
  return std::string();
#endif
}

std::string atomicWriteFile(const std::string& path, std::string_view data) {
  const std::string dir = parentDir(path);
  if (std::string err = makeDirs(dir); !err.empty()) return err;

  const uint64_t seq = tempFileSeq.fetch_add(1) + 1;
  const std::string tmp =
      path + ".tmp." + std::to_string(processID()) + "." + std::to_string(seq);

  // The data reaches the disk before the rename, so a crash leaves either the
  // old file or the new one, never an empty or partial one.
#ifdef _WIN32
  const std::wstring wtmp = wide(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", tmp);
  std::string err;
  size_t done = 0;
  while (err.empty() && done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) {
      err = lastError("write", tmp);
    }
    done += wrote;
  }
  if (err.empty() && !FlushFileBuffers(h)) err = lastError("sync", tmp);
  if (!CloseHandle(h) && err.empty()) err = lastError("close", tmp);
  if (err.empty() && !MoveFileExW(wtmp.c_str(), wide(path).c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = lastError("rename " + tmp, path);
  }
  if (!err.empty()) DeleteFileW(wtmp.c_str());
  return err;
#else
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", tmp, errno);
  std::string err;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError("write", tmp, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err.empty() && ::fsync(fd) != 0) err = errnoError("sync", tmp, errno);
  if (::close(fd) != 0 && err.empty()) err = errnoError("close", tmp, errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errnoError("rename " + tmp, path, errno);
  }
  if (!err.empty()) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; a failure here leaves a complete file
  // either way, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::string();
#endif
}

NewRunExporterResult NewRunExporter(const std::string& base) {
  const std::string root = base.empty() ? std::string("results") : base;
  if (std::string err = makeDirs(root); !err.empty()) return {nullptr, err};

  unsigned char rnd[2];
  randomBytes(rnd, sizeof rnd);
  const uint64_t seq = runFolderSeq.fetch_add(1) + 1;
  const std::tm now = localNow();

  char name[96];
  std::snprintf(name, sizeof name, "run-%s-p%ld-%llu-%02x%02x",
                formatTime(now, "%Y%m%d-%H%M%S").c_str(), processID(),
                static_cast<unsigned long long>(seq), rnd[0], rnd[1]);
  const std::string dir = joinPath(root, name);
  if (std::string err = makeDirs(dir); !err.empty()) return {nullptr, err};
  return {std::make_shared<RunExporter>(dir), std::string()};
}

std::string RunExporter::WriteAll(const std::vector<DomainResult>& results) {
  std::lock_guard<std::mutex> lock(mu_);

  std::string csv = "\xEF\xBB\xBF";
  csv.reserve(4096 + results.size() * 512);
  AppendCSVLine(csv, std::vector<std::string>(std::begin(kMasterHeader), std::end(kMasterHeader)));

  enum { kAllEmails, kBusinessEmails, kPhones, kMessengers, kSocials, kForms,
         kShopify, kEcommerce, kWordPress, kUnreachable, kSetCount };
  static constexpr const char* kListNames[kSetCount] = {
      "emails_all.txt", "emails_business.txt", "phones.txt", "whatsapp_telegram.txt",
      "socials.txt", "contact_forms.txt", "shopify_stores.txt", "ecommerce_domains.txt",
      "wordpress_sites.txt", "unreachable.txt"};
  ValueSet sets[kSetCount];
  long long ok = 0;

  for (const DomainResult& r : results) {
    if (r.Domain.empty()) continue;
    if (r.Status == kStatusOK) {
      ++ok;
    } else {
      sets[kUnreachable].add(r.Domain);
    }
    sets[kAllEmails].addAll(r.AllEmails);
    sets[kBusinessEmails].addAll(r.BusinessEmails);
    sets[kPhones].addAll(r.Phones);
    sets[kMessengers].addAll(r.WhatsApp);
    sets[kMessengers].addAll(r.Telegram);
    sets[kSocials].addAll(r.Socials);
    sets[kForms].addAll(r.ContactForms);
    if (r.IsShopify) sets[kShopify].add(r.Domain);
    if (r.IsEcommerce) sets[kEcommerce].add(r.Domain);
    if (r.IsWordPress) sets[kWordPress].add(r.Domain);
    appendMasterRow(csv, r);
  }

  if (std::string err = atomicWriteFile(joinPath(dir_, std::string(kMasterCSVName)), csv);
      !err.empty()) {
    return err;
  }
  for (int i = 0; i < kSetCount; ++i) {
    std::string text;
    for (std::string_view key : sets[i].sortedKeys()) {
      text.append(key);
      text.push_back('\n');
    }
    if (std::string err = atomicWriteFile(joinPath(dir_, kListNames[i]), text); !err.empty()) {
      return err;
    }
  }

  std::string summary =
      "Orrinvale Gleanwright \xE2\x80\x94 Run Summary\n" + std::string(49, '=') + "\n";
  auto line = [&summary](const char* label, const std::string& value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%-20s", label);
    summary.append(buf).append(value).push_back('\n');
  };
  auto count = [](size_t n) { return std::to_string(n); };
  line("Generated:", formatTime(localNow(), "%Y-%m-%d %H:%M:%S"));
  line("Total Domains:", count(results.size()));
  line("Reachable (OK):", std::to_string(ok));
  line("Unreachable:", count(sets[kUnreachable].uniqueCount()));
  line("All Unique Emails:", count(sets[kAllEmails].uniqueCount()));
  line("Business Emails:", count(sets[kBusinessEmails].uniqueCount()));
  line("Phones:", count(sets[kPhones].uniqueCount()));
  line("WhatsApp/Telegram:", count(sets[kMessengers].uniqueCount()));
  line("Social Profiles:", count(sets[kSocials].uniqueCount()));
  line("Contact Forms:", count(sets[kForms].uniqueCount()));
  line("Shopify Stores:", count(sets[kShopify].uniqueCount()));
  line("E-commerce Sites:", count(sets[kEcommerce].uniqueCount()));
  line("WordPress Sites:", count(sets[kWordPress].uniqueCount()));
  if (std::string err = atomicWriteFile(joinPath(dir_, std::string(kSummaryName)), summary);
      !err.empty()) {
    return err;
  }

  std::string contacts = "\xEF\xBB\xBF";
  AppendCSVLine(contacts, {"Domain", "Kind", "Value", "Page"});
  for (const DomainResult& r : results) {
    if (r.Domain.empty()) continue;
    for (const ContactSource& c : r.Provenance) {
      RowWriter w(contacts);
      w.text(r.Domain);
      w.text(c.Kind);
      w.text(c.Value);
      w.text(c.Page);
    }
  }
  return atomicWriteFile(joinPath(dir_, std::string(kContactsCSVName)), contacts);
}

namespace {

void appendLower(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t n;
    char32_t c = decodeRune(text, i, &n);
    appendUTF8(lowerRune(c), &out);
    i += n;
  }
}

}  // namespace

std::string LowerUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendLower(out, text);
  return out;
}

namespace {

// Names are compared exactly, upper and lower case included. kFilterAll has no test of its own and
// reaches the final return like an unknown name.
bool passesFilter(const DomainResult& r, std::string_view filter) {
  if (filter == kFilterHasEmail) return !r.AllEmails.empty();
  if (filter == kFilterHasPhone) return !r.Phones.empty();
  if (filter == kFilterHasForm) return !r.ContactForms.empty();
  if (filter == kFilterEcommerce) return r.IsEcommerce;
  if (filter == kFilterUnreachable) return r.Status != kStatusOK;
  return true;
}

// The lower-cased search fields of r joined with blanks, into *out (reused
// across records so a search over a large table allocates little).
void searchText(const DomainResult& r, std::string* out) {
  out->clear();
  auto field = [out](std::string_view s) {
    appendLower(*out, s);
    out->push_back(' ');
  };
  field(r.Domain);
  field(r.CompanyName);
  field(r.Title);
  field(r.FinalURL);
  field(r.Note);
  for (const auto* list : {&r.AllEmails, &r.Phones, &r.WhatsApp, &r.Telegram, &r.Socials,
                           &r.ContactForms, &r.TechAll}) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out->push_back(' ');
      appendLower(*out, (*list)[i]);
    }
    out->push_back(' ');
  }
  out->pop_back();
}

}  // namespace

std::vector<int> FilterResults(const std::vector<DomainResult>& results,
                               std::string_view filter, std::string_view query) {
  const std::string q = LowerUTF8(trimSpace(query));
  std::vector<int> rows;
  std::string text;
  for (size_t i = 0; i < results.size(); ++i) {
    const DomainResult& r = results[i];
    if (r.Domain.empty() || !passesFilter(r, filter)) continue;
    if (!q.empty()) {
      searchText(r, &text);
      if (text.find(q) == std::string::npos) continue;
    }
    rows.push_back(static_cast<int>(i));
  }
  return rows;  // ascending by construction
}

}  // namespace enricher
