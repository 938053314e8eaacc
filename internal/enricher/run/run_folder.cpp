/*
 * Creates, resumes and finishes the folder that holds one run's journal and exports, and searches
 * a base folder for a run that stopped early. NewRunFolder and ResumeRunFolder both fill a
 * RunFolder and a RunStart; ConnectBatch then feeds the crawl's results into the journal, and
 * FinishRun marks, flushes and exports. What one process leaves for the next is on disk: the
 * journal, the timestamp in the folder's name, which orders the runs, and a small file with the
 * user's decision. Failures come back as codes or texts for the caller to report.
 */
#include "enricher/input/normalize.h"
#include "enricher/run/run_folder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "apperr/codes.h"
#include "enricher/run/journal_reader.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace enricher {
namespace {

// Raised with atomic adds and never reset: the first run folder of a process
// gets 1.
std::atomic<uint64_t> runFolderSeq{0};

// Used to name folders in NewRunExporter, to filter them in FindUnfinishedRun and to place the
// time in folderTime, so changing it hides the runs already on disk.
constexpr std::string_view kRunFolderPrefix = "run-";

std::string journalPath(const std::string& dir) { return platform::JoinPath(dir, std::string(kJournalName)); }

JournalWriterOptions writerOptions(const RunFolderOptions& o) {
  JournalWriterOptions w;
  w.onFailure = o.OnJournalFailure;
  w.onThreadFailure = o.OnJournalThreadFailure;
  return w;
}

// Whether the journal's last whole line is the completion mark, from its tail
// alone, so that old finished runs cost a small read each.
bool endsComplete(const std::string& path) {
  // Opened at the end so that tellg gives the size, and in binary so that offsets count bytes.
  std::ifstream in(platform::PathFromUTF8(path), std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  // A journal of 2000 bytes is read from offset 1488; one of 300 bytes is read whole, from 0.
  const std::streamoff from = std::max<std::streamoff>(0, size - 512);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.seekg(from);
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return JournalTailIsComplete(tail);
}

// Whether name is an export's temporary file, "NAME.tmp.PID.N" (AtomicWriteFile).
bool isExportTemp(std::string_view name) {
  // The last ".tmp." counts, and something must stand before it. "enriched_master.csv.tmp.4242.1"
  // leaves "4242.1" to be checked as two numbers.
  const size_t at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 5);
  const size_t dot = rest.find('.');
  // Both numbers must be non-empty, because all_of is true for an empty range: "x.tmp.12." would
  // otherwise pass.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // A further dot lands in the second part and fails the digit test, so "a.tmp.1.2.3" is kept.
  return digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// Best effort: a listing error ends the loop and a file that cannot be removed stays, neither of
// which is reported, since leftovers do not stop a resume.
void removeExportTemps(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(platform::PathFromUTF8(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests: a failure on one entry must not end the
    // listing.
    std::error_code typeErr;
    if (!it->is_regular_file(typeErr) || !isExportTemp(platform::UTF8FromPath(it->path().filename()))) continue;
    std::error_code rmErr;
    std::filesystem::remove(it->path(), rmErr);
  }
}

// "YYYY-MM-DD HH:MM:SS" from a folder name run-YYYYMMDD-HHMMSS-...
std::string folderTime(const std::string& name) {
  // The name must begin with the prefix, as FindUnfinishedRun ensures.
  // "run-20270103-000002-p1-1-aaaa" gives "20270103-000002" here and "2027-01-03 00:00:02" below;
  // index 8 is the dash and is skipped.
  const std::string t = name.substr(kRunFolderPrefix.size(), 15);
  // A shorter name has no full time and gives back what follows the prefix: "run-old" gives "old".
  if (t.size() != 15) return t;
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(9, 2) + ":" +
         t.substr(11, 2) + ":" + t.substr(13, 2);
}

}  // namespace

NewRunExporterResult NewRunExporter(const std::string& base) {
  const std::string root = base.empty() ? std::string("results") : base;
  if (std::string err = platform::MakeDirs(root); !err.empty()) return {nullptr, err};

  unsigned char rnd[2];
  platform::RandomBytes(rnd, sizeof rnd);
  // fetch_add returns the value before the add, so threads that call at once still get different
  // numbers.
  const uint64_t seq = runFolderSeq.fetch_add(1) + 1;
  const std::tm now = platform::LocalTime(std::time(nullptr));

  char name[96];
  // The time directly follows the prefix because FindUnfinishedRun sorts names as text and
  // folderTime cuts at fixed places. With the widest process id and counter the name needs about
  // 60 bytes, so the buffer does not cut it.
  std::snprintf(name, sizeof name, "%s%s-p%d-%llu-%02x%02x", std::string(kRunFolderPrefix).c_str(),
                platform::FormatTime(now, "%Y%m%d-%H%M%S").c_str(), platform::ProcessId(),
                static_cast<unsigned long long>(seq), rnd[0], rnd[1]);
  const std::string dir = platform::JoinPath(root, name);
  if (std::string err = platform::MakeDirs(dir); !err.empty()) return {nullptr, err};
  return {std::make_shared<RunExporter>(dir), std::string()};
}

std::string RunJournalPath(const std::string& dir) { return journalPath(dir); }

std::string_view ErrorCode(JournalError::Kind kind) {
  using Kind = JournalError::Kind;
  switch (kind) {
    case Kind::kMissing: return apperr::kJournalMissing;
    case Kind::kVersion: return apperr::kJournalVersion;
    case Kind::kDamaged: return apperr::kJournalDamaged;
    case Kind::kMismatch: return apperr::kJournalMismatch;
    case Kind::kLocked: return apperr::kJournalLocked;
    case Kind::kNotJournal: return apperr::kNotJournal;
    case Kind::kReadOnly: return apperr::kJournalReadOnly;
    case Kind::kIO: return apperr::kJournalRead;
    // A new kind without its own case would be reported as a missing journal, with no sign that it
    // was forgotten.
    default: return apperr::kJournalMissing;
  }
}

std::string_view ErrorCode(MergeResult::Kind kind) {
  using Kind = MergeResult::Kind;
  switch (kind) {
    case Kind::kMissingShard: return apperr::kMergeMissingShard;
    case Kind::kDuplicate: return apperr::kMergeDuplicate;
    case Kind::kOptions: return apperr::kMergeOptions;
    case Kind::kMismatch: return apperr::kMergeMismatch;
    case Kind::kJournal: return apperr::kJournalDamaged;
    case Kind::kMissingSource: return apperr::kMergeMissingSource;
    case Kind::kOutputExists: return apperr::kMergeOutputExists;
    // kOutput has no case of its own and gets its code here.
    default: return apperr::kExportWrite;
  }
}

// The kind alone can only say that a source journal is damaged; r.journal tells why. With kJournal
// and a journal kind of kVersion the result is kJournalVersion, not kJournalDamaged.
std::string_view ErrorCode(const MergeResult& r) {
  return r.kind == MergeResult::Kind::kJournal ? ErrorCode(r.journal) : ErrorCode(r.kind);
}

RunFolderError NewRunFolder(const std::string& base, const std::vector<std::string>& domains,
                            const Settings& s, const RunFolderOptions& options, RunFolder* folder,
                            RunStart* start) {
  NewRunExporterResult made = NewRunExporter(base);
  if (!made.exporter) return {apperr::kResultsFolder, made.error, "new-exporter"};
  // Built locally and moved into *folder only once the run folder exists, so the early return
  // above changes nothing for the caller.
  RunFolder f;
  f.Exporter = made.exporter;
  if (options.Journal) {
    JournalHeader header;
    header.Version = options.Version;
    RecordRunOptions(s, &header);
    header.ShardIndex = options.ShardIndex;
    header.ShardCount = options.ShardCount;
    JournalError err;
    f.Journal =
        JournalWriter::Create(journalPath(made.exporter->Dir()), header, writerOptions(options), &err, &domains);
    // The failure ends here: Journal stays null, and both RunFolder::Record and FinishRun test for
    // that.
    if (!f.Journal && options.OnJournalFailure) options.OnJournalFailure(err.detail);
  }
  *folder = std::move(f);
  // Each field is set or cleared, since the caller may pass a RunStart that an earlier run has
  // filled.
  start->Total = static_cast<int64_t>(domains.size());
  start->Done = 0;
  start->Table.clear();
  start->Rows.clear();
  start->Domains.clear();
  // Rows stays empty, which ConnectBatch reads as batch index equals row.
  if (!options.KeepTable) return {};
  start->Table.reserve(domains.size());
  for (const std::string& d : domains) start->Table.push_back(QueuedResult(d));
  start->Rows.resize(domains.size());
  for (size_t i = 0; i < domains.size(); ++i) start->Rows[i] = static_cast<int>(i);
  start->Domains = domains;
  return {};
}

RunFolderError ResumeRunFolder(const std::string& dir, const std::vector<std::string>* domains,
                               const RunFolderOptions& options, Settings* s, RunFolder* folder,
                               RunStart* start) {
  JournalContents contents;
  JournalError err;
  std::vector<uint64_t> places;
  std::vector<bool> finished;
  std::function<void(uint64_t, const JournalEntry&)> lean;
  // Without a table, each record is reduced during the read to its place and whether it is
  // finished. Records come in journal order, so a later one for the same row overwrites the
  // earlier and the newest decides.
  if (!options.KeepTable) {
    lean = [&](uint64_t offset, const JournalEntry& e) {
      // Sized at the first record, because the number of domains is known only after Resume has
      // read the header into contents.
      if (places.empty()) {
        places.assign(contents.Header.Domains.size(), 0);
        finished.assign(places.size(), false);
      }
      // One is added so that 0 can mean no record: a record at byte 120 is stored as 121.
      places[static_cast<size_t>(e.Row)] = offset + 1;
      finished[static_cast<size_t>(e.Row)] = FinishedRecord(e.Record);
    };
  }
  // Comes before any output is written, so a refusal leaves *s, *folder and *start as they were.
  std::shared_ptr<JournalWriter> journal = JournalWriter::Resume(journalPath(dir), options.Version, domains,
                                                                 &contents, writerOptions(options), &err, lean);
  if (!journal) return {ErrorCode(err.kind), err.detail, "resume"};
  // Must follow the check above: after a refused resume, another process may still be writing
  // these files.
  removeExportTemps(dir);
  if (!options.KeepTable) {
    *s = WithJournalOptions(*s, contents.Header);
    folder->Exporter = std::make_shared<RunExporter>(dir);
    folder->Journal = std::move(journal);
    folder->Complete = contents.Complete;
    start->Table.clear();
    start->Total = static_cast<int64_t>(contents.Header.Domains.size());
    // Has an effect only when the journal holds no record and lean never ran; the rows then all
    // count as pending.
    places.resize(contents.Header.Domains.size(), 0);
    finished.resize(places.size(), false);
    start->Rows.clear();
    start->Domains.clear();
    // Walking the rows upwards keeps Rows ascending and Rows[i] paired with Domains[i].
    for (size_t row = 0; row < places.size(); ++row) {
      if (finished[row]) continue;
      start->Rows.push_back(static_cast<int>(row));
      start->Domains.push_back(contents.Header.Domains[row]);
    }
    start->Done = start->Total - static_cast<int64_t>(start->Rows.size());
    start->JournalPlaces = std::move(places);
    // Moved last, because Total and the loop above still read the list.
    start->AllDomains = std::move(contents.Header.Domains);
    return {};
  }
  *s = WithJournalOptions(*s, contents.Header);
  folder->Exporter = std::make_shared<RunExporter>(dir);
  folder->Journal = std::move(journal);
  folder->Complete = contents.Complete;
  start->Total = static_cast<int64_t>(contents.Header.Domains.size());
  start->Table = JournalTable(contents);
  // Taken from the table just rebuilt, so a row counts as pending by the same test that FinishRun
  // applies before it marks the run.
  start->Rows = PendingRows(start->Table);
  start->Done = start->Total - static_cast<int64_t>(start->Rows.size());
  start->Domains.clear();
  start->Domains.reserve(start->Rows.size());
  for (int row : start->Rows) start->Domains.push_back(contents.Header.Domains[static_cast<size_t>(row)]);
  return {};
}

int BeginRetry(RunFolder* folder, const std::vector<DomainResult>& table) {
  const int count = static_cast<int>(std::count_if(
      table.begin(), table.end(), [](const DomainResult& r) { return r.Status != kStatusOK; }));
  // FinishRun writes a mark only while Complete is false, so clearing it gets the retried rows a
  // new mark. With nothing to retry the old mark still holds.
  if (count > 0) folder->Complete = false;  // the retried rows' lines come after the mark
  return count;
}

void ConnectBatch(RunOptions* options, const RunFolder& folder, std::vector<int> rows, int64_t alreadyDone,
                  std::function<void(int row, const DomainResult& r)> onResult,
                  std::function<void(int64_t done, int64_t total)> onProgress) {
  // folder is captured by value, so the callback keeps the journal and exporter alive as long as
  // options holds it, and later changes to the caller's Complete are not seen here.
  options->OnResult = [folder, rows = std::move(rows), onResult = std::move(onResult)](
                          int i, const DomainResult& r) {
    // With rows {1, 2}, batch index 0 is row 1.
    const int row = rows.empty() ? i : rows[static_cast<size_t>(i)];
    // The record goes to the journal before the caller hears of it. A result cut short skips the
    // journal but still reaches onResult.
    if (!r.CutShort) folder.Record(row, r);  // a resume crawls it again
    if (onResult) onResult(row, r);
  };
  // Both numbers are shifted: with 1 row done earlier, 1 of 2 in the batch is reported as 2 of 3.
  options->OnProgress = [alreadyDone, onProgress = std::move(onProgress)](int64_t done, int64_t total) {
    if (onProgress) onProgress(alreadyDone + done, alreadyDone + total);
  };
}

std::string FinishRun(RunFolder* folder, const std::vector<DomainResult>& table) {
  if (folder->Journal) {
    // Complete keeps a second call from adding a second mark. An unreachable row can count as
    // finished, so a run may be complete without every row being OK.
    if (!folder->Complete && PendingRows(table).empty()) {
      const auto n = static_cast<int64_t>(table.size());
      folder->Journal->MarkComplete(n, n);
      folder->Complete = true;
    }
    // Done before the exports, so a failed export does not cost the records.
    folder->Journal->Flush();
  }
  return folder->Exporter ? folder->Exporter->WriteAll(table) : std::string();
}

bool FindUnfinishedRun(const std::string& base, const std::string& version, UnfinishedRun* out) {
  std::vector<std::string> names;
  std::error_code ec;
  // A base that does not exist sets ec and yields no entries, so the search returns false.
  for (const auto& e : std::filesystem::directory_iterator(platform::PathFromUTF8(base), ec)) {
    std::string name = platform::UTF8FromPath(e.path().filename());
    if (name.starts_with(kRunFolderPrefix) && e.is_directory(ec)) names.push_back(std::move(name));
  }
  // The names begin with the time of creation, so the newest sorts first here.
  std::sort(names.rbegin(), names.rend());
  for (const std::string& name : names) {
    const std::string dir = platform::JoinPath(base, name);
    const std::string path = journalPath(dir);
    // Only a cheap first filter: false also covers a missing journal and one with lines after its
    // mark, and both are sorted out below.
    if (endsComplete(path)) continue;
    // Read a line at a time with the journal's own verdict, keeping no more
    // than whether each row's newest record is finished: the journal of a
    // large run is never held whole, nor turned into its table.
    std::error_code sizeErr;
    const uintmax_t size = std::filesystem::file_size(platform::PathFromUTF8(path), sizeErr);
    // Drops folders without a journal, and journals above the size limit that ReadRunTable also
    // applies.
    if (sizeErr || size > kMaxInputFileBytes) continue;
    JournalHeader header;
    bool complete = false;
    uint64_t valid = 0;
    std::vector<char> finished;
    const JournalError err =
        ReadJournalFile(path, &header, &complete, &valid, [&](uint64_t, JournalEntry& e) -> JournalError {
          // Stays empty when the journal has only its header, and Done is then 0.
          if (finished.empty()) finished.assign(header.Domains.size(), 0);
          finished[static_cast<size_t>(e.Row)] = FinishedRecord(e.Record) ? 1 : 0;
          return {};
        });
    // complete matters here for a journal whose mark is followed by a retry's records, which
    // endsComplete does not recognise.
    if (err || header.Version != version || complete) continue;
    out->Dir = dir;
    out->Total = static_cast<int>(header.Domains.size());
    out->Done = static_cast<int>(std::count(finished.begin(), finished.end(), 1));
    out->When = folderTime(name);
    return true;
  }
  return false;
}

namespace {

constexpr std::string_view kResumeMarkName = "resume_prompt.txt";

}  // namespace

std::string SetResumeMark(const std::string& dir, ResumeMark mark) {
  const std::string path = platform::JoinPath(dir, std::string(kResumeMarkName));
  if (mark == ResumeMark::kNone) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so clearing an absent mark succeeds.
    std::filesystem::remove(platform::PathFromUTF8(path), ec);
    return ec ? "cannot remove " + path + ": " + ec.message() : "";
  }
  // GetResumeMark compares the beginning of the text with these words, so they must change
  // together; the newline does not matter to it.
  return platform::AtomicWriteFile(path, mark == ResumeMark::kStopped ? "stopped\n" : "declined\n");
}

ResumeMark GetResumeMark(const std::string& dir) {
  std::string text;
  // An unreadable mark counts as no decision, so the run is offered again rather than silently
  // dropped.
  if (!platform::ReadWholeFile(platform::JoinPath(dir, std::string(kResumeMarkName)), &text, 64).empty()) {
    return ResumeMark::kNone;
  }
  if (text.starts_with("stopped")) return ResumeMark::kStopped;
  if (text.starts_with("declined")) return ResumeMark::kDeclined;
  return ResumeMark::kNone;
}

bool FindRunToOffer(const std::string& base, const std::string& version, UnfinishedRun* out) {
  UnfinishedRun found;
  // The mark is read only when a run was found, and *out is written only when that run is to be
  // offered.
  if (!FindUnfinishedRun(base, version, &found) || GetResumeMark(found.Dir) != ResumeMark::kNone) return false;
  *out = std::move(found);
  return true;
}

std::string ReadRunTable(const std::string& dir, const std::string& version, std::vector<DomainResult>* table,
                         bool* complete) {
  const std::string path = journalPath(dir);
  std::string text;
  // *table and *complete are written only after the read, the parse and the version check have
  // passed.
  if (std::string err = platform::ReadWholeFile(path, &text, kMaxInputFileBytes); !err.empty()) return err;
  JournalContents c;
  size_t valid = 0;
  if (JournalError err = ParseJournal(text, &c, &valid)) return path + ": " + err.detail;
  if (c.Header.Version != version) {
    return path + ": written by version " + c.Header.Version + ", not " + version;
  }
  *table = JournalTable(c);
  *complete = c.Complete;
  return "";
}

}  // namespace enricher
