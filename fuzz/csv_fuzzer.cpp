// The CSV cell writer of the exports. Property, not only no-crash: a line
// written by AppendCSVLine is read back by a strict RFC 4180 reader (no bare
// quote or CR in an unquoted field, nothing after a closing quote) into
// exactly the cells written, and a cell is quoted exactly when the writer's
// rules say so. SanitizeCSVCell either leaves a cell alone or puts the
// formula guard "'" in front of it, by its rule.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/run/output.h"
#include "fuzz_check.h"

using fuzzcheck::show;

namespace {

struct Field {
  std::string value;
  bool quoted = false;
};

// One record ended by "\n" that must use up the whole text; nullopt when the
// text is not such a record.
std::optional<std::vector<Field>> readRecord(std::string_view s) {
  std::vector<Field> fields;
  size_t i = 0;
  for (;;) {
    Field f;
    if (i < s.size() && s[i] == '"') {
      f.quoted = true;
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;  // no closing quote
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            f.value.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f.value.push_back(s[i++]);
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n') {
        if (s[i] == '"' || s[i] == '\r') return std::nullopt;
        f.value.push_back(s[i++]);
      }
    }
    fields.push_back(std::move(f));
    if (i >= s.size()) return std::nullopt;  // no line end
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '\n') return std::nullopt;  // text after a closing quote
    ++i;
    break;
  }
  if (i != s.size()) return std::nullopt;
  return fields;
}

// Whether the text begins with a Unicode white-space character (UTF-8).
bool beginsWithSpace(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return true;
  }
  return false;
}

bool mustQuote(std::string_view cell) {
  if (cell.empty()) return false;
  return cell == "\\." || cell.find_first_of(",\"\r\n") != std::string_view::npos || beginsWithSpace(cell);
}

bool mustGuard(std::string_view cell) {
  size_t i = cell.find_first_not_of(' ');
  return i != std::string_view::npos && std::string_view("\t\r+-=@").find(cell[i]) != std::string_view::npos;
}

void checkLine(const std::vector<std::string>& cells) {
  const std::string prefix = "a,\"b\"\n";
  std::string out = prefix;
  enricher::AppendCSVLine(out, cells);
  FUZZ_CHECK(out.starts_with(prefix), "AppendCSVLine changed what was there", show(out));
  const std::string_view line = std::string_view(out).substr(prefix.size());
  std::optional<std::vector<Field>> fields = readRecord(line);
  FUZZ_CHECK(fields.has_value(), "a written line is not one strict CSV record",
             show(cells) + "\n-> " + show(line));
  FUZZ_CHECK(fields->size() == cells.size(), "a written line holds another number of cells",
             show(cells) + "\n-> " + show(line));
  for (size_t i = 0; i < cells.size(); ++i) {
    const Field& f = (*fields)[i];
    FUZZ_CHECK(f.value == cells[i], "a cell reads back as another cell",
               show(cells[i]) + " -> " + show(f.value) + " in " + show(line));
    FUZZ_CHECK(f.quoted == mustQuote(cells[i]), "a cell is quoted against the rule",
               show(cells[i]) + (f.quoted ? " was quoted" : " was not quoted"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> cells;
  const size_t n = in.ConsumeIntegralInRange<size_t>(1, 32);
  for (size_t i = 0; i < n && (i == 0 || in.remaining_bytes() > 0); ++i) {
    cells.push_back(in.ConsumeRandomLengthString(256));
  }
  checkLine(cells);

  std::vector<std::string> guarded;
  for (const std::string& cell : cells) {
    std::string g = enricher::SanitizeCSVCell(cell);
    const bool guard = mustGuard(cell);
    FUZZ_CHECK(g == (guard ? "'" + cell : cell), "SanitizeCSVCell against its rule",
               show(cell) + " -> " + show(g));
    FUZZ_CHECK(!mustGuard(g), "a sanitised cell still starts a formula", show(g));
    guarded.push_back(std::move(g));
  }
  checkLine(guarded);
  return 0;
}
