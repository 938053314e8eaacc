#ifndef GLEANWRIGHT_PAGE_RESULTS_H_
#define GLEANWRIGHT_PAGE_RESULTS_H_

// The Results page: the results table narrowed by a fixed filter and a free
// search, with row copy, row open and the results folder. UI thread only.

#include <windows.h>

#include <string>

enum : int {
  idResultsFilter = 301,
  idResultsSearch = 302,
  idResultsCopyRow = 303,
  idResultsOpenURL = 304,
  idResultsOpenFolder = 305,
  idResultsList = 306,
};

// Creates the page's controls as visible, zero-sized children of parent.
void createResultsPage(HWND parent, HINSTANCE instance);
void showResultsPage(bool visible);
void layoutResultsPage(int x, int y, int width, int height);

// Rebuilds filteredRows from the filter and search boxes, rewrites the count
// line and repaints the list.
void refreshResultsView();

// Acts on a WM_COMMAND of the page; returns false for ids that are not its own.
bool handleResultsCommand(int id, int code);

// Text of one cell of the Results list; empty for a row or column outside it.
std::string resultsCell(int row, int col);

#endif  // GLEANWRIGHT_PAGE_RESULTS_H_
