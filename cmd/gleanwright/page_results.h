#ifndef GLEANWRIGHT_PAGE_RESULTS_H_
#define GLEANWRIGHT_PAGE_RESULTS_H_

// The Results page: the results table narrowed by a fixed filter and a free
// search, with row copy, row open and the results folder. The functions the
// main window calls are declared in pages.h. UI thread only.

#include <string>

#include "pages.h"

enum : int {
  idResultsFilter = 301,
  idResultsSearch = 302,
  idResultsCopyRow = 303,
  idResultsOpenURL = 304,
  idResultsOpenFolder = 305,
  idResultsList = 306,
};

// Text of one cell of the Results list; empty for a row or column outside it.
std::string resultsCell(int row, int col);

#endif  // GLEANWRIGHT_PAGE_RESULTS_H_
