#include "enricher/run/journal_format.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <type_traits>
#include <utility>

#include "enricher/input/normalize.h"
#include "enricher/text/json_string.h"
#include "enricher/text/text.h"

namespace enricher {

namespace {

// Lines are read into a tree that finds a key by search: a record has some 32
// keys, and a tree that keeps their order compares each one with every key
// before it both when it is parsed and when it is looked up.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string toHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kLowerHexDigits[c >> 4]);
    out.push_back(kLowerHexDigits[c & 15]);
  }
  return out;
}

bool fromHex(const Json& j, std::string* out) {
  if (!j.is_string()) return false;
  const std::string& s = j.get_ref<const std::string&>();
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hexValue(static_cast<unsigned char>(s[i])), lo = hexValue(static_cast<unsigned char>(s[i + 1]));
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The record is written by hand rather than through a JSON tree: it happens
// once per finished domain under the batch's callback lock, and a tree of 32
// keys costs several times the text it makes.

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
      if (!appendJSONString(out, value)) exact(k, "\"" + toHex(value) + "\"");
    } else if constexpr (std::is_same_v<T, int64_t>) {
      out.append(std::to_string(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      out.append(value ? "true" : "false");
    } else {
      bool valid = true;
      out.push_back('[');
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out.push_back(',');
        valid = appendJSONString(out, value[i]) && valid;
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
    appendJSONString(out, p.Kind);
    out.append(",\"value\":");
    valid = appendJSONString(out, p.Value) && valid;
    out.append(",\"page\":");
    valid = appendJSONString(out, p.Page) && valid;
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

// An integer option pulled into [lo, hi]; false when it is not an integer.
bool clampedOption(const Json& options, const char* key, int64_t lo, int64_t hi, int64_t* out) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    *out = v > static_cast<uint64_t>(hi) ? hi : std::max(lo, static_cast<int64_t>(v));
  } else {
    *out = std::clamp(it->get<int64_t>(), lo, hi);
  }
  return true;
}

// The header's domains are the list a run was started with: each as the
// input's parser leaves it, and none twice. A journal edited by hand, or
// written by something else, could otherwise make a run crawl what the
// parser refuses (a loopback name), or never finish (an empty domain).
bool usableDomains(const std::vector<std::string>& domains) {
  std::string host;
  for (const std::string& d : domains) {
    if (d.empty() || !NormalizeDomain(d, &host) || host != d) return false;
  }
  // Sorted positions rather than a set of the names: a header may list
  // millions of them.
  std::vector<uint32_t> order(domains.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return domains[a] < domains[b]; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (domains[order[i]] == domains[order[i - 1]]) return false;
  }
  return true;
}

// The header's tree, but for its list of domains, which goes straight into a
// vector: a tree of millions of names costs several times the names. The
// verdict is the tree's: the last "domains" key wins, and a list that is not
// all strings is refused.
class HeaderReader {
 public:
  explicit HeaderReader(Json& root) : dom_(root, false) {}

  bool null() { return list_ ? element() : pass() && dom_.null(); }
  bool boolean(bool v) { return list_ ? element() : pass() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return list_ ? element() : pass() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return list_ ? element() : pass() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return list_ ? element() : pass() && dom_.number_float(v, s);
  }
  bool binary(Json::binary_t& v) { return list_ ? element() : pass() && dom_.binary(v); }
  bool string(std::string& v) {
    if (!list_) return pass() && dom_.string(v);
    if (depth_ == listDepth_ && !listBad_) domains_.push_back(std::move(v));
    return element(true);
  }
  bool start_object(std::size_t n) {
    ++depth_;
    if (list_) return element();
    return pass() && dom_.start_object(n);
  }
  bool end_object() {
    --depth_;
    return list_ || dom_.end_object();
  }
  bool key(std::string& k) {
    if (list_) return true;
    if (depth_ == 1 && k == "domains") {
      pendingKey_ = true;
      return true;
    }
    return dom_.key(k);
  }
  bool start_array(std::size_t n) {
    ++depth_;
    if (list_) return element();
    if (!pendingKey_) return dom_.start_array(n);
    pendingKey_ = false;
    list_ = true;
    listDepth_ = depth_;
    listBad_ = false;
    listLast_ = true;
    domains_.clear();
    return true;
  }
  bool end_array() {
    --depth_;
    if (!list_) return dom_.end_array();
    if (depth_ < listDepth_) list_ = false;
    return true;
  }
  template <class E>
  bool parse_error(std::size_t at, const std::string& token, const E& e) {
    return dom_.parse_error(at, token, e);
  }

  // The list of the last "domains" key; false when that was no list of strings.
  bool TakeDomains(std::vector<std::string>* out) {
    if (!listLast_ || listBad_) return false;
    *out = std::move(domains_);
    return true;
  }

 private:
  // A value other than a string in the list, or anything nested in one.
  bool element(bool isString = false) {
    if (!isString || depth_ != listDepth_) listBad_ = true;
    return true;
  }
  // Hands the held "domains" key on when its value is no list.
  bool pass() {
    if (!pendingKey_) return true;
    pendingKey_ = false;
    listLast_ = false;
    std::string k = "domains";
    return dom_.key(k);
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::string> domains_;
  int depth_ = 0;
  int listDepth_ = 0;
  bool list_ = false;
  bool listBad_ = false;
  bool listLast_ = false;
  bool pendingKey_ = false;
};

bool readHeader(const Json& j, HeaderReader& reader, JournalHeader* h) {
  auto version = j.find("version");
  auto options = j.find("options");
  if (version == j.end() || !version->is_string()) return false;
  if (options == j.end() || !options->is_object()) return false;
  if (!reader.TakeDomains(&h->Domains) || !usableDomains(h->Domains)) return false;
  h->Version = version->get<std::string>();
  int64_t pages = 0, timeout = 0;
  if (!clampedOption(*options, "pages", kPagesRange.min, kPagesRange.max, &pages)) return false;
  if (!clampedOption(*options, "timeout_ms", kTimeoutRange.min * 1000, kTimeoutRange.max * 1000, &timeout))
    return false;
  auto retry = options->find("retry_429");
  if (retry == options->end() || !retry->is_boolean()) return false;
  h->Pages = static_cast<int>(pages);
  h->TimeoutMs = timeout;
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

JournalLine readLine(std::string_view line, JournalEntry* entry) {
  Json j = Json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return JournalLine::kBad;
  if (auto c = j.find("complete"); c != j.end()) {
    return c->is_boolean() && c->get<bool>() ? JournalLine::kComplete : JournalLine::kBad;
  }
  auto row = j.find("row");
  auto rec = j.find("record");
  if (row == j.end() || rec == j.end() || !row->is_number_integer()) return JournalLine::kBad;
  const int64_t r = row->get<int64_t>();
  if (r < 0 || r > INT32_MAX) return JournalLine::kBad;
  entry->Row = static_cast<int>(r);
  auto bytes = j.find("bytes");
  if (!readRecord(*rec, bytes == j.end() ? Json() : *bytes, &entry->Record)) return JournalLine::kBad;
  return JournalLine::kRecord;
}

}  // namespace

std::string RecordToJSON(const DomainResult& r) {
  std::string out;
  out.reserve(1024);
  appendRecord(out, r, nullptr);
  return out;
}

std::string JournalHeaderLine(const JournalHeader& h, const std::vector<std::string>* domains) {
  // Written by hand: a tree of millions of domains would cost many times the line.
  const std::vector<std::string>& list = domains ? *domains : h.Domains;
  size_t size = 256 + h.Version.size();
  for (const std::string& d : list) size += d.size() + 3;
  std::string out;
  out.reserve(size);
  out.append("{\"journal\":").append(std::to_string(kJournalFormat)).append(",\"version\":");
  appendJSONString(out, h.Version);
  out.append(",\"domains\":[");
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    appendJSONString(out, list[i]);
  }
  out.append("],\"options\":{\"pages\":").append(std::to_string(h.Pages));
  out.append(",\"timeout_ms\":").append(std::to_string(h.TimeoutMs));
  out.append(",\"retry_429\":").append(h.RetryOn429 ? "true" : "false").append("}");
  if (h.ShardCount > 1) {
    out.append(",\"shard\":{\"index\":").append(std::to_string(h.ShardIndex));
    out.append(",\"count\":").append(std::to_string(h.ShardCount)).append("}");
  }
  out.append("}\n");
  return out;
}

bool ParseJournalHeader(std::string_view line, JournalHeader* header) {
  return !CheckJournalHeader(line, true, header);
}

JournalError CheckJournalHeader(std::string_view line, bool terminated, JournalHeader* header) {
  using Kind = JournalError::Kind;
  Json j;
  HeaderReader reader(j);
  const bool parsed = Json::sax_parse(line.begin(), line.end(), &reader);
  if (!parsed || !j.is_object() || !j.contains("journal")) {
    return {terminated ? Kind::kNotJournal : Kind::kDamaged, "the first line is not a journal header"};
  }
  auto format = j.find("journal");
  if (!format->is_number_integer() || *format != kJournalFormat) {
    return {Kind::kNotJournal, "the first line is not a journal header of this format"};
  }
  if (!terminated) return {Kind::kDamaged, "journal header line incomplete"};
  if (!readHeader(j, reader, header)) return {Kind::kDamaged, "journal header line unreadable"};
  return {};
}

JournalError CheckJournalLine(const JournalHeader& header, int64_t lineNo, std::string_view line,
                              bool terminated, JournalLine* kind, JournalEntry* entry) {
  using Kind = JournalError::Kind;
  if (!terminated) {  // torn: the write never finished
    *kind = JournalLine::kBad;
    return {};
  }
  *kind = readLine(line, entry);
  if (*kind == JournalLine::kBad) return {Kind::kDamaged, "journal line " + std::to_string(lineNo) + " unreadable"};
  if (*kind == JournalLine::kRecord &&
      (static_cast<size_t>(entry->Row) >= header.Domains.size() ||
       entry->Record.Domain != header.Domains[static_cast<size_t>(entry->Row)])) {
    return {Kind::kMismatch, "journal line " + std::to_string(lineNo) + ": row " + std::to_string(entry->Row) +
                                 " does not match the domain list"};
  }
  return {};
}

JournalError JournalLineTooLong(int64_t lineNo) {
  return {JournalError::Kind::kDamaged,
          "journal line " + std::to_string(lineNo) + " is longer than any journal line can be"};
}

JournalLine ParseJournalLine(std::string_view line, JournalEntry* entry) {
  return readLine(line, entry);
}

bool JournalTailIsComplete(std::string_view tail) {
  while (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
  const size_t nl = tail.find_last_of('\n');
  return tail.substr(nl == std::string_view::npos ? 0 : nl + 1).starts_with("{\"complete\":true");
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
  return dump(OrderedJson{{"complete", true}, {"done", done}, {"total", total}}) + "\n";
}

JournalError ParseJournal(std::string_view text, JournalContents* out, size_t* validBytes) {
  *out = JournalContents();
  *validBytes = 0;
  size_t pos = 0;
  for (int64_t lineNo = 1; pos < text.size(); ++lineNo) {
    size_t end = text.find('\n', pos);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (line.size() > (lineNo == 1 ? kMaxJournalHeaderBytes : kMaxJournalLineBytes)) {
      return JournalLineTooLong(lineNo);
    }
    if (lineNo == 1) {
      if (JournalError err = CheckJournalHeader(line, terminated, &out->Header)) return err;
    } else {
      JournalLine kind;
      JournalEntry entry;
      if (JournalError err = CheckJournalLine(out->Header, lineNo, line, terminated, &kind, &entry)) return err;
      if (kind == JournalLine::kBad) break;
      if (kind == JournalLine::kComplete) out->Complete = true;
      if (kind == JournalLine::kRecord) out->Entries.push_back(std::move(entry));
    }
    pos = end + 1;
    *validBytes = pos;
  }
  if (*validBytes == 0) return {JournalError::Kind::kDamaged, "journal header line incomplete"};
  return {};
}

bool FinishedRecord(const DomainResult& r) {
  return !r.Domain.empty() && r.Status != kStatusQueued && r.Note != "Stopped" && !r.CutShort;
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


}  // namespace enricher
