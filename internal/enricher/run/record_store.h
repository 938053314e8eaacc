#ifndef GLEANWRIGHT_ENRICHER_RUN_RECORD_STORE_H_
#define GLEANWRIGHT_ENRICHER_RUN_RECORD_STORE_H_

// A run's records kept on the disk instead of in memory, for a run of
// millions of rows (gleanwright-cli): the records already in the journal stay
// there, and those made since are appended to a spill file in the run folder;
// memory holds only, per row, where its newest record is. At the end the
// exports are written by streaming the records in row order, as a merge
// writes them, and they are the files RunExporter::WriteAll makes of the same
// table, byte for byte (but for the summary's time).
//
// A RecordStore is used by one thread at a time (the batch's callbacks run one
// at a time).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "enricher/model/record.h"

namespace enricher {

class RecordStore {
 public:
  // rows: the run's size. journal: the run's journal file ("" for none),
  // whose records the places given to SetJournalPlace point into.
  RecordStore(std::string dir, std::string journal, size_t rows);
  // Removes the spill file.
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // The journal line of row's newest record starts at offset (a resume).
  void SetJournalPlace(int row, uint64_t offset);
  // Appends row's record to the spill file, made on first use. When the disk
  // refuses it (full, or the file may grow no more) the record, and every
  // later one, is held in memory instead, so the exports come out whole all
  // the same; returns "" or that failure's text.
  std::string Add(int row, const DomainResult& r);

  // Calls fn with each row's newest record from the journal, in row order
  // (the records a resumed run starts from). Returns "" or a read failure.
  std::string ForEachJournalRecord(const std::function<void(int row, const DomainResult& r)>& fn) const;

  // Writes the run folder's exports: row by row, its newest record, or a
  // "Queued" row for domains[row] when there is none. Returns "" or the
  // failure's text; files not yet reached keep their previous content.
  std::string WriteExports(const std::vector<std::string>& domains) const;

 private:
  static constexpr uint64_t kInSpill = uint64_t{1} << 63;
  static constexpr uint64_t kHeld = uint64_t{1} << 62;  // the rest is an index into held_

  const std::string dir_, journal_;
  std::string spillPath_;
  std::FILE* spill_ = nullptr;
  uint64_t spillSize_ = 0;
  std::string error_;             // the spill's failure; from then on records are held
  std::vector<uint64_t> places_;  // per row: 0 none, else offset + 1, with kInSpill for the spill
  std::vector<DomainResult> held_;
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_RUN_RECORD_STORE_H_
