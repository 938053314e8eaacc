#include "enricher/run/output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "apperr/codes.h"
#include "enricher/text/htmlentities.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace enricher {

namespace {

std::tm localNow() { return platform::LocalTime(std::time(nullptr)); }

using platform::FormatTime;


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
  return isUnicodeSpace(decodeRune(cell, 0, &n));
}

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
  ~RowWriter() { out_.push_back('\n'); }

  void text(std::string_view cell) {
    separate();
    // Every cell is UTF-8 even when a record holds bytes that are no text
    // (the journal keeps a record's bytes exactly, so they survive a resume).
    if (!isValidUTF8(cell)) {
      repaired_ = repairUTF8(cell);
      cell = repaired_;
    }
    appendCell(out_, cell, needsGuard(cell));
  }
  void number(int64_t v) {
    const std::string s = std::to_string(v);
    text(s);
  }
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
    if (cells_++) out_.push_back(',');
  }
  std::string& out_;
  std::string scratch_;
  std::string repaired_;
  int cells_ = 0;
};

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

// A set of values gathered first and made unique by one sort, which walks
// memory in order where a hash set would chase a node per value. WriteAll's
// values point into the records, which outlive it (Value = string_view); a
// streaming export owns its values (Value = string).
template <class Value>
class ValueSet {
 public:
  void add(std::string_view v) {
    values_.emplace_back(v);
    sorted_ = false;
  }
  void addAll(const std::vector<std::string>& values) {
    values_.insert(values_.end(), values.begin(), values.end());
    sorted_ = false;
  }
  // The distinct values in ascending byte order.
  const std::vector<Value>& sortedKeys() {
    if (!sorted_) {
      std::sort(values_.begin(), values_.end());
      values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
      sorted_ = true;
    }
    return values_;
  }

 private:
  std::vector<Value> values_;
  bool sorted_ = false;
};

// The ten list files, in the order they are written, with the summary line
// that counts each one's distinct values.
enum ListKind { kAllEmails, kBusinessEmails, kPhones, kMessengers, kSocials, kForms,
                kShopify, kEcommerce, kWordPress, kUnreachable, kListCount };
struct ListFile {
  const char* name;
  const char* summaryLabel;
};
constexpr ListFile kListFiles[kListCount] = {
    {"emails_all.txt", "All Unique Emails:"},    {"emails_business.txt", "Business Emails:"},
    {"phones.txt", "Phones:"},                   {"whatsapp_telegram.txt", "WhatsApp/Telegram:"},
    {"socials.txt", "Social Profiles:"},         {"contact_forms.txt", "Contact Forms:"},
    {"shopify_stores.txt", "Shopify Stores:"},   {"ecommerce_domains.txt", "E-commerce Sites:"},
    {"wordpress_sites.txt", "WordPress Sites:"}, {"unreachable.txt", "Unreachable:"}};
// The summary's order: the unreachable count follows the reachable one.
constexpr ListKind kSummaryOrder[kListCount] = {kUnreachable, kAllEmails, kBusinessEmails, kPhones,
                                                kMessengers, kSocials, kForms, kShopify, kEcommerce,
                                                kWordPress};

using FileWriter = std::function<std::string(const std::string& name, std::string_view data)>;

// What the list files and the summary are made of, gathered record by record.
template <class Value>
class ExportTally {
 public:
  void add(const DomainResult& r) {
    ++total_;
    if (r.Domain.empty()) return;
    if (r.Status == kStatusOK) {
      ++ok_;
    } else {
      sets_[kUnreachable].add(r.Domain);
    }
    sets_[kAllEmails].addAll(r.AllEmails);
    sets_[kBusinessEmails].addAll(r.BusinessEmails);
    sets_[kPhones].addAll(r.Phones);
    sets_[kMessengers].addAll(r.WhatsApp);
    sets_[kMessengers].addAll(r.Telegram);
    sets_[kSocials].addAll(r.Socials);
    sets_[kForms].addAll(r.ContactForms);
    if (r.IsShopify) sets_[kShopify].add(r.Domain);
    if (r.IsEcommerce) sets_[kEcommerce].add(r.Domain);
    if (r.IsWordPress) sets_[kWordPress].add(r.Domain);
  }

  // Writes the ten list files and then the summary; stops at the first
  // failure and returns its text.
  std::string write(const FileWriter& writeFile) {
    size_t counts[kListCount];
    for (int i = 0; i < kListCount; ++i) {
      const std::vector<Value>& keys = sets_[i].sortedKeys();
      // Lines are UTF-8; values that differ only in bytes that are no text
      // are one line once repaired.
      std::vector<std::string> repaired;
      const bool valid = std::all_of(keys.begin(), keys.end(), [](std::string_view k) { return isValidUTF8(k); });
      if (!valid) {
        for (std::string_view key : keys) repaired.push_back(repairUTF8(key));
        std::sort(repaired.begin(), repaired.end());
        repaired.erase(std::unique(repaired.begin(), repaired.end()), repaired.end());
      }
      std::string text;
      auto append = [&text](const auto& lines) {
        for (std::string_view line : lines) {
          text.append(line);
          text.push_back('\n');
        }
        return lines.size();
      };
      counts[i] = valid ? append(keys) : append(repaired);
      if (std::string err = writeFile(kListFiles[i].name, text); !err.empty()) return err;
    }
    std::string summary =
        "Orrinvale Gleanwright \xE2\x80\x94 Run Summary\n" + std::string(49, '=') + "\n";
    auto line = [&summary](const char* label, const std::string& value) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%-20s", label);
      summary.append(buf).append(value).push_back('\n');
    };
    line("Generated:", FormatTime(localNow(), "%Y-%m-%d %H:%M:%S"));
    line("Total Domains:", std::to_string(total_));
    line("Reachable (OK):", std::to_string(ok_));
    for (ListKind k : kSummaryOrder) line(kListFiles[k].summaryLabel, std::to_string(counts[k]));
    return writeFile(std::string(kSummaryName), summary);
  }

 private:
  ValueSet<Value> sets_[kListCount];
  size_t total_ = 0;
  long long ok_ = 0;
};

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

void appendContactRows(std::string& out, const DomainResult& r) {
  if (r.Domain.empty()) return;
  for (const ContactSource& c : r.Provenance) {
    RowWriter w(out);
    w.text(r.Domain);
    w.text(c.Kind);
    w.text(c.Value);
    w.text(c.Page);
  }
}

const std::vector<std::string>& masterHeader() {
  static const std::vector<std::string> h(std::begin(kMasterHeader), std::end(kMasterHeader));
  return h;
}

const std::vector<std::string> kContactsHeader = {"Domain", "Kind", "Value", "Page"};

}  // namespace

std::string SanitizeCSVCell(std::string_view cell) {
  return needsGuard(cell) ? "'" + std::string(cell) : std::string(cell);
}

void AppendCSVLine(std::string& out, const std::vector<std::string>& cells) {
  std::string repaired;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out.push_back(',');
    std::string_view cell = cells[i];
    if (!isValidUTF8(cell)) {
      repaired = repairUTF8(cell);
      cell = repaired;
    }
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

std::string RunExporter::writeFile(const std::string& name, std::string_view data) {
  std::lock_guard<std::mutex> lock(fileMu_);
  const std::string path = platform::JoinPath(dir_, name);
  if (abandoned_) return "write " + path + ": the run's export was abandoned";
  return platform::AtomicWriteFile(path, data);
}

void RunExporter::RemoveTempFiles() {
  // A file being written is normally done well within the wait; after it the
  // temporary file goes even so (on Windows one still open stays).
  // A plain mutex tried in steps rather than a timed one: ThreadSanitizer
  // does not see a timed lock taken, and would report its unlock.
  std::unique_lock<std::mutex> lock(fileMu_, std::defer_lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!lock.try_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  abandoned_ = true;
  const std::string own = ".tmp." + std::to_string(platform::ProcessId()) + ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(platform::PathFromUTF8(dir_), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (platform::UTF8FromPath(it->path().filename()).find(own) == std::string::npos) continue;
    std::error_code rmErr;
    std::filesystem::remove(it->path(), rmErr);
  }
}

std::string RunExporter::WriteAll(const std::vector<DomainResult>& results) {
  std::lock_guard<std::mutex> lock(mu_);

  std::string csv(kUTF8BOM);
  csv.reserve(4096 + results.size() * 512);
  AppendCSVLine(csv, masterHeader());
  ExportTally<std::string_view> tally;
  for (const DomainResult& r : results) {
    tally.add(r);
    if (!r.Domain.empty()) appendMasterRow(csv, r);
  }
  if (std::string err = writeFile(std::string(kMasterCSVName), csv); !err.empty()) return err;
  const FileWriter write = [this](const std::string& name, std::string_view data) { return writeFile(name, data); };
  if (std::string err = tally.write(write); !err.empty()) return err;

  std::string contacts(kUTF8BOM);
  AppendCSVLine(contacts, kContactsHeader);
  for (const DomainResult& r : results) appendContactRows(contacts, r);
  return writeFile(std::string(kContactsCSVName), contacts);
}

struct StreamingExporter::State {
  explicit State(const std::string& dir)
      : master(platform::JoinPath(dir, std::string(kMasterCSVName))), contacts(platform::JoinPath(dir, std::string(kContactsCSVName))) {}
  platform::AtomicFileWriter master;
  platform::AtomicFileWriter contacts;
  ExportTally<std::string> tally;
  std::string row;
  std::string error;
};

StreamingExporter::StreamingExporter(std::string dir) : dir_(std::move(dir)), state_(new State(dir_)) {}

StreamingExporter::~StreamingExporter() = default;

std::string StreamingExporter::Open() {
  State& st = *state_;
  if (std::string err = platform::MakeDirs(dir_); !err.empty()) return st.error = err;
  if (std::string err = st.master.Open(); !err.empty()) return st.error = err;
  if (std::string err = st.contacts.Open(); !err.empty()) return st.error = err;
  std::string head(kUTF8BOM);
  AppendCSVLine(head, masterHeader());
  if (std::string err = st.master.Write(head); !err.empty()) return st.error = err;
  head.assign(kUTF8BOM);
  AppendCSVLine(head, kContactsHeader);
  return st.error = st.contacts.Write(head);
}

std::string StreamingExporter::Add(const DomainResult& r) {
  State& st = *state_;
  if (!st.error.empty()) return st.error;
  st.tally.add(r);
  if (r.Domain.empty()) return std::string();
  st.row.clear();
  appendMasterRow(st.row, r);
  if (std::string err = st.master.Write(st.row); !err.empty()) return st.error = err;
  st.row.clear();
  appendContactRows(st.row, r);
  return st.error = st.contacts.Write(st.row);
}

std::string StreamingExporter::Finish() {
  State& st = *state_;
  if (!st.error.empty()) return st.error;
  // The files in WriteAll's order: the master CSV, the lists and the
  // summary, then contacts.csv.
  if (std::string err = st.master.Commit(); !err.empty()) return st.error = err;
  const FileWriter write = [this](const std::string& name, std::string_view data) {
    return platform::AtomicWriteFile(platform::JoinPath(dir_, name), data);
  };
  if (std::string err = st.tally.write(write); !err.empty()) return st.error = err;
  return st.error = st.contacts.Commit();
}


namespace {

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
    appendLowerUTF8(s, out);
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
      appendLowerUTF8((*list)[i], out);
    }
    out->push_back(' ');
  }
  out->pop_back();
}

}  // namespace

std::vector<int> FilterResults(const std::vector<DomainResult>& results,
                               std::string_view filter, std::string_view query) {
  const std::string q = LowerUTF8(trimUnicodeSpace(query));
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
