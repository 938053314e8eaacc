#ifndef GLEANWRIGHT_ENRICHER_RUN_SHARD_MERGE_H_
#define GLEANWRIGHT_ENRICHER_RUN_SHARD_MERGE_H_

// One run folder from the run folders of a sharded run (gleanwright-cli
// --shard K/N on many machines). The merge streams: it reads each shard's
// journal twice, line by line, and holds per record only its place in the
// files, never the records themselves, so a merge of millions of rows needs
// little more memory than the distinct values of the list files. Safe to call
// from any thread on distinct folders.

#include <stop_token>
#include <string>
#include <vector>

#include "enricher/run/journal_format.h"

namespace enricher {

struct MergeRequest {
  // Each a shard's run folder with its journal.jsonl, or a file of the
  // runner's JSON lines (--jsonl), which carries no shard or options to check.
  std::vector<std::string> Sources;
  // The run folder to make; it must not exist yet, or be empty.
  std::string Out;
  // The original input's normalised domains, in input order: the master CSV
  // follows it, and every one of them must be in some shard. Empty: the rows
  // are sorted by domain.
  std::vector<std::string> InputOrder;
  // A stop ends the merge at the next record it reads or writes (kStopped).
  std::stop_token Stop;
};

struct MergeResult {
  enum class Kind {
    kNone,
    kMissingShard,  // a shard is absent, unfinished, or an input domain is in none
    kMissingSource,  // a source named does not exist
    kDuplicate,     // a domain, or a shard, is in more than one source
    kOptions,       // the shards were run with different options or versions
    kMismatch,      // a shard holds a domain that is not in the input
    kJournal,       // a source is not readable as a journal (journal says how)
    kOutputExists,  // the output folder already holds files
    kOutput,        // a write failed
    kStopped,       // Stop was requested before the output was complete
  };
  Kind kind = Kind::kNone;
  // With kJournal: what a resume of that journal would be refused with.
  JournalError::Kind journal = JournalError::Kind::kDamaged;
  std::string detail;   // for the error log and the terminal
  size_t rows = 0;      // rows written
  explicit operator bool() const { return kind != Kind::kNone; }
};

// Checks every source first; on any problem returns it and writes nothing.
// Then writes the master CSV, list files and summary (as RunExporter::WriteAll
// does, byte for byte), and contacts.csv, into a fresh folder beside Out,
// which is renamed to Out only once all of it is written: a merge that fails,
// or a process killed while merging, leaves Out as it was (absent, or empty),
// and the same merge can be run again. A stopped merge, or a failed one,
// removes its fresh folder before it returns. The fresh folder is named
// ".NAME.merge.PID.XXXXXXXX" (NAME: Out's last part, PID: the process's id):
// before it makes its own, a merge removes those beside Out whose process no
// longer runs on this machine, the leftovers of a merge that was killed.
MergeResult MergeRuns(const MergeRequest& request);

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_RUN_SHARD_MERGE_H_
