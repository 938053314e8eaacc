// The master CSV as RunExporter::WriteAll writes it: a record whose texts and
// lists come from the input is exported into a folder (in /dev/shm when it
// exists, made once per process), and the file is read back with a strict
// RFC 4180 reader. Every data cell must come back as SanitizeCSVCell of its
// value made UTF-8 (lists joined with "; ", numbers in decimal, a byte that is
// no text as U+FFFD), the header unchanged, and the whole file UTF-8.
// This is the writer of the data rows; csv_fuzzer covers AppendCSVLine.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "enricher/input/normalize.h"
#include "enricher/run/output.h"
#include "enricher/model/record.h"
#include "enricher/text/text.h"
#include "fuzz_check.h"

using enricher::DomainResult;
using fuzzcheck::show;

namespace {

const std::string& runDir() {
  static const std::string* dir = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/gw-export-fuzz-XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::string cmd = "rm -rf '" + runDir() + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", runDir().c_str());
    });
    return d;
  }();
  return *dir;
}

// All records of the text, each ended by "\n"; nullopt when it is not
// strict CSV (a bare quote or CR in an unquoted field, text after a closing
// quote, no final line end).
std::optional<std::vector<std::vector<std::string>>> readCSV(std::string_view s) {
  std::vector<std::vector<std::string>> records;
  size_t i = 0;
  while (i < s.size()) {
    std::vector<std::string> fields;
    for (;;) {
      std::string f;
      if (i < s.size() && s[i] == '"') {
        ++i;
        for (;;) {
          if (i >= s.size()) return std::nullopt;
          if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') {
              f.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          f.push_back(s[i++]);
        }
      } else {
        while (i < s.size() && s[i] != ',' && s[i] != '\n') {
          if (s[i] == '"' || s[i] == '\r') return std::nullopt;
          f.push_back(s[i++]);
        }
      }
      fields.push_back(std::move(f));
      if (i >= s.size()) return std::nullopt;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] != '\n') return std::nullopt;
      ++i;
      break;
    }
    records.push_back(std::move(fields));
  }
  return records;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.append("; ");
    out.append(list[i]);
  }
  return out;
}

std::vector<std::string> expectedRow(const DomainResult& r) {
  std::vector<std::string> raw = {
      r.Domain, r.Status, std::to_string(r.HTTPStatus), r.FinalURL, std::to_string(r.PagesCrawled),
      r.CompanyName, r.Title, r.Language, joined(r.BusinessEmails), joined(r.RoleEmails),
      joined(r.Phones), joined(r.WhatsApp), joined(r.Telegram), joined(r.Socials),
      joined(r.ContactForms), joined(r.TechAll), joined(r.TechEcommerce), joined(r.TechCMS),
      joined(r.TechMarketing), joined(r.TechAnalytics), joined(r.TechInfra), r.SSLIssuer,
      r.HasSSL ? std::to_string(r.SSLExpiryDays) : std::string(), r.Description, r.Note,
      std::to_string(r.DurationMs)};
  for (std::string& cell : raw) cell = enricher::SanitizeCSVCell(enricher::repairUTF8(cell));
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto text = [&] { return in.ConsumeRandomLengthString(64); };
  auto list = [&] {
    std::vector<std::string> v(in.ConsumeIntegralInRange(0, 3));
    for (std::string& s : v) s = text();
    return v;
  };
  std::vector<DomainResult> results(in.ConsumeIntegralInRange(1, 2));
  for (DomainResult& r : results) {
    r.Domain = text();
    if (r.Domain.empty()) r.Domain = "example.com";
    r.Status = text();
    r.HTTPStatus = in.ConsumeIntegral<int64_t>();
    r.FinalURL = text();
    r.PagesCrawled = in.ConsumeIntegral<int16_t>();
    r.CompanyName = text();
    r.Title = text();
    r.Language = text();
    r.BusinessEmails = list();
    r.RoleEmails = list();
    r.AllEmails = r.BusinessEmails;
    r.Phones = list();
    r.WhatsApp = list();
    r.Telegram = list();
    r.Socials = list();
    r.ContactForms = list();
    r.TechAll = list();
    r.TechEcommerce = list();
    r.TechCMS = list();
    r.TechMarketing = list();
    r.TechAnalytics = list();
    r.TechInfra = list();
    r.SSLIssuer = text();
    r.HasSSL = in.ConsumeBool();
    r.SSLExpiryDays = in.ConsumeIntegral<int32_t>();
    r.Description = in.ConsumeRandomLengthString(300);
    r.Note = text();
    r.DurationMs = in.ConsumeIntegral<int64_t>();
  }

  enricher::RunExporter exporter(runDir());
  const std::string err = exporter.WriteAll(results);
  FUZZ_CHECK(err.empty(), "WriteAll failed", err);
  std::string csv;
  const std::string readErr = platform::ReadWholeFile(platform::JoinPath(runDir(), std::string(enricher::kMasterCSVName)), &csv, enricher::kMaxInputFileBytes);
  FUZZ_CHECK(readErr.empty(), "the master CSV cannot be read", readErr);

  // The file begins with a UTF-8 byte order mark, for spreadsheets.
  FUZZ_CHECK(csv.starts_with("\xEF\xBB\xBF"), "the master CSV has no byte order mark", show(csv.substr(0, 16)));
  FUZZ_CHECK(enricher::isValidUTF8(csv), "the master CSV is not UTF-8", show(csv));
  std::optional<std::vector<std::vector<std::string>>> records = readCSV(std::string_view(csv).substr(3));
  FUZZ_CHECK(records.has_value(), "the master CSV is not strict CSV", show(csv));
  FUZZ_CHECK(records->size() == results.size() + 1, "the master CSV has another number of lines",
             std::to_string(records->size()) + " records in " + show(csv));
  FUZZ_CHECK((*records)[0].size() == 26 && (*records)[0][0] == "Domain", "the header changed",
             show((*records)[0]));
  for (size_t i = 0; i < results.size(); ++i) {
    const std::vector<std::string> want = expectedRow(results[i]);
    const std::vector<std::string>& got = (*records)[i + 1];
    FUZZ_CHECK(got == want, "a row reads back as other cells", "got  " + show(got) + "\nwant " + show(want));
  }
  return 0;
}
