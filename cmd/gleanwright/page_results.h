#ifndef GLEANWRIGHT_PAGE_RESULTS_H_
#define GLEANWRIGHT_PAGE_RESULTS_H_

// The Results page: the results table narrowed by a fixed filter and a free
// search, with row copy, row open and the results folder. The functions the
// main window calls are declared in pages.h. UI thread only.

#include <string>
#include <vector>

#include "enricher/model/record.h"
#include "pages.h"

enum : int {
  idResultsFilter = 301,
  idResultsSearch = 302,
  idResultsCopyRow = 303,
  idResultsOpenURL = 304,
  idResultsOpenFolder = 305,
  idResultsList = 306,
  idResultsOpenRun = 307,
};

// Open Run...: shows the run in dir, read from its journal, on the Results and
// Home pages (without taking the folder over); an unfinished run is offered
// for resuming first. False, after telling the user, when dir holds no run of
// this version.
bool openRunFolder(const std::string& dir);

// Text of one cell of the Results list; empty for a row or column outside it.
std::string resultsCell(int row, int col);
// The same cell of a record.
std::string resultsCellOf(const enricher::DomainResult& r, int col);

// A click on column col's header: sorts by it, ascending, or reverses the order
// when it is the column sorted by already. The rows stay sorted as a run adds
// to them (every refresh sorts).
void sortResultsBy(int col);
// Orders rows (indexes into results) by the text of column col, ignoring ASCII
// case; empty cells last; rows with equal texts keep their order. col -1 leaves
// them as they are.
void sortResultRows(const std::vector<enricher::DomainResult>& results, std::vector<int>* rows, int col,
                    bool ascending);

#endif  // GLEANWRIGHT_PAGE_RESULTS_H_
