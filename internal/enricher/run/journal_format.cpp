#include "enricher/run/journal_format.h"

#include <climits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "enricher/text/json_string.h"
#include "enricher/text/text.h"

namespace enricher {

namespace {

using Json = nlohmann::ordered_json;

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

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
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
  return readLine(line, entry);
}

namespace {

// The row and domain of a record line as JournalRecordLine writes it
// ({"row":N,"record":{"domain":"..." with no escape in the domain), read
// without parsing the rest; false when the line has another shape.
bool quickRowAndDomain(std::string_view line, int* row, std::string_view* domain) {
  constexpr std::string_view kRow = "{\"row\":", kRecord = ",\"record\":{\"domain\":\"";
  if (!line.starts_with(kRow) || !line.ends_with("}")) return false;
  size_t i = kRow.size();
  int64_t n = 0;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - digits < 10) n = n * 10 + (line[i++] - '0');
  if (i == digits || n > INT32_MAX || line.substr(i, kRecord.size()) != kRecord) return false;
  i += kRecord.size();
  const size_t end = line.find('"', i);
  if (end == std::string_view::npos) return false;
  *domain = line.substr(i, end - i);
  if (domain->find('\\') != std::string_view::npos) return false;
  *row = static_cast<int>(n);
  return true;
}

}  // namespace

JournalLine ReadJournalLineKey(std::string_view line, bool terminated, JournalLineKey* key) {
  if (terminated && quickRowAndDomain(line, &key->Row, &key->Domain)) return JournalLine::kRecord;
  JournalEntry e;
  const JournalLine kind = ParseJournalLine(line, &e);
  if (kind == JournalLine::kRecord) {
    key->Row = e.Row;
    key->storage = std::move(e.Record.Domain);
    key->Domain = key->storage;
  }
  return kind;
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
    JournalLine kind = readLine(text.substr(pos, end - pos), &entry);
    if (kind == JournalLine::kBad) {
      // Only the last line may be torn; anything after it means damage.
      if (end + 1 >= text.size()) break;
      return {Kind::kDamaged, "journal line " + std::to_string(lineNo) + " unreadable"};
    }
    if (kind == JournalLine::kComplete) {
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


}  // namespace enricher
