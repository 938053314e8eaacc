/*
 * Builds and runs the results table page: a filter box, a search box, row actions and a virtual
 * list whose cells are fetched on demand. Data flows from runState.results through the filter and
 * then the sort into runState.filteredRows, and a list row is an index into that vector. A change
 * of filter, search text or sort column ends in refreshResultsView, which rebuilds the rows under
 * runState.mu and then updates the controls. Creation has to come before showing, layout or
 * refreshing, since those use the control handles and the list made there. Opening a past run
 * replaces the shared run state and refreshes both this page and Home.
 */
#include "page_results.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <vector>

#include "apperr/codes.h"
#include "applog_windows.h"
#include "enricher/run/output.h"
#include "enricher/run/run_folder.h"
#include "platform/fs.h"
#include "runstate_windows.h"
#include "ui_controls.h"
#include "vlist_windows.h"

namespace {

// The position in this array is the combo box index, and the text itself is what
// refreshResultsView passes to FilterResults. A renamed entry therefore has to be known there too.
constexpr std::array<const char*, 6> kFilterNames = {"All", "Has Email", "Has Phone", "Has Form",
                                                     "E-commerce", "Unreachable"};
constexpr DWORD kFilterStyle = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kSearchStyle = ES_AUTOHSCROLL | WS_TABSTOP;
// Has to stay equal to the place of "Contact Form" in the column list of createResultsPage and to
// case 6 of resultsCellOf; otherwise single clicks open rows from the wrong column.
constexpr int kResultsFormColumn = 6;

HWND filterLabel, filterBox, searchLabel, searchBox, copyRowBtn, openURLBtn, openFolderBtn, openRunBtn, countLine;
vlist* resultsList = nullptr;
// Showing and hiding the page walks this list, so a control left out of it would stay visible on
// the other pages.
std::vector<HWND> resultsCtrls;

std::string messengerLinks(const enricher::DomainResult& r) {
  std::vector<std::string> all = r.WhatsApp;
  all.insert(all.end(), r.Telegram.begin(), r.Telegram.end());
  return joinList(all, ", ");
}

// Declared ahead because handleResultsCommand calls it before its definition.
void openPastRun();

// The column the rows are sorted by (-1: input order) and its direction.
int sortColumn = -1;
bool sortAscending = true;

}  // namespace

// The true passed to getRowResult makes row a position in the filtered and sorted view, not an
// index into the full table.
std::string resultsCell(int row, int col) {
  auto [r, found] = getRowResult(row, true);
  if (!found) return "";
  return resultsCellOf(r, col);
}

void sortResultsBy(int col) {
  if (col == sortColumn) {
    sortAscending = !sortAscending;
  } else {
    sortColumn = col;
    sortAscending = true;
  }
  resultsList->setSortArrow(sortColumn, sortAscending);
  refreshResultsView();
}

void sortResultRows(const std::vector<enricher::DomainResult>& results, std::vector<int>* rows, int col,
                    bool ascending) {
  // Without a sort column the rows keep the order they were handed in, which is the filter's.
  if (col < 0) return;
  // Keys are built once per row, so comparisons need not join lists again. keys[i] belongs to the
  // row at position i of *rows, not to result number i.
  std::vector<std::string> keys(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    keys[i] = resultsCellOf(results[(*rows)[i]], col);
    // The cast to unsigned char is needed because UTF-8 bytes may be negative as char, which
    // std::tolower does not accept.
    for (char& c : keys[i]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Positions are sorted instead of the rows, so that each keeps pointing at its key while the
  // order changes.
  std::vector<size_t> order(rows->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Empty cells go last either way; equal keys keep their input order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a].empty() != keys[b].empty()) return keys[b].empty();
    // Descending swaps the operands instead of negating the result: equal keys must compare false
    // both ways for the ordering to be valid and for the stable sort to keep them in place.
    return ascending ? keys[a] < keys[b] : keys[b] < keys[a];
  });
  std::vector<int> sorted(rows->size());
  // For example, rows {4, 7, 9} with keys {"b", "", "a"} give the ascending order {2, 0, 1} and so
  // the rows {9, 4, 7}; descending gives {4, 9, 7}.
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = (*rows)[order[i]];
  *rows = std::move(sorted);
}

// Supplies both the displayed text and the sort key, so multi-value columns sort by their joined
// text. The case numbers follow the column order set in createResultsPage.
std::string resultsCellOf(const enricher::DomainResult& r, int col) {
  switch (col) {
    case 0: return r.Domain;
    case 1: return r.CompanyName;
    case 2: return joinList(r.BusinessEmails, ", ");
    case 3: return joinList(r.RoleEmails, ", ");
    case 4: return joinList(r.Phones, ", ");
    case 5: return messengerLinks(r);
    case 6: return joinList(r.ContactForms, ", ");
    case 7: return joinList(r.TechAll, ", ");
  }
  return "";
}

void createResultsPage(HWND parent, HINSTANCE inst) {
  filterLabel = createCtrl("STATIC", "Filter:", kLabelStyle, 0, 0, 0, 0, parent, 0, inst);
  filterBox = createCtrl("COMBOBOX", "", kFilterStyle, 0, 0, 0, 0, parent, idResultsFilter, inst);
  searchLabel = createCtrl("STATIC", "Search:", kLabelStyle, 0, 0, 0, 0, parent, 0, inst);
  searchBox = createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", "", kSearchStyle, 0, 0, 0, 0, parent, idResultsSearch, inst);
  copyRowBtn = createCtrl("BUTTON", "&Copy Row", WS_TABSTOP, 0, 0, 0, 0, parent, idResultsCopyRow, inst);
  openURLBtn = createCtrl("BUTTON", "Open &URL", WS_TABSTOP, 0, 0, 0, 0, parent, idResultsOpenURL, inst);
  openFolderBtn = createCtrl("BUTTON", "Open Results Fol&der", WS_TABSTOP, 0, 0, 0, 0, parent,
                             idResultsOpenFolder, inst);
  openRunBtn = createCtrl("BUTTON", "Open Ru&n...", WS_TABSTOP, 0, 0, 0, 0, parent, idResultsOpenRun, inst);
  countLine = createCtrl("STATIC", "0 matching domains", kLongLabelStyle, 0, 0, 0, 0, parent, 0, inst);
  for (const char* name : kFilterNames) comboAdd(filterBox, name);
  comboSet(filterBox, 0);

  std::vector<vcol> cols = {
      {"Domain", 140, false, false},       {"Company", 125, false, false},
      {"Business Emails", 170, false, false}, {"Role Emails", 150, false, false},
      {"Phones", 125, false, false},       {"WhatsApp / TG", 125, false, false},
      {"Contact Form", 165, false, false}, {"Tech Stack", 190, false, true},
  };
  resultsList = newVList(parent, inst, idResultsList, cols, resultsCell);
  resultsList->dbl = [](int row) { openRowURL(row, true); };
  resultsList->click = [](int row, int col) {
    if (col == kResultsFormColumn) openRowURL(row, true);
  };
  resultsList->onCopy = [](int row) { copyRowText(row, true); };
  resultsList->headerClick = sortResultsBy;
  // The page has no status column: the row's tooltip tells why a row is empty.
  resultsList->tip = [](int row, int) {
    auto [r, found] = getRowResult(row, true);
    return found ? r.Domain + ": " + rowStatusText(r) : std::string();
  };

  resultsCtrls = {filterLabel, filterBox,  searchLabel, searchBox, copyRowBtn,
                  openURLBtn,  openFolderBtn, openRunBtn, countLine, resultsList->h};
}

void showResultsPage(bool visible) {
  for (HWND h : resultsCtrls) visible ? show(h) : hide(h);
}

namespace {

// Where the count line starts, from the content's left edge.
int countLineOffset() {
  // Repeats the horizontal sums of layoutResultsPage. A width or gap changed in one has to change
  // in the other, or the minimum window size no longer fits the controls.
  return labelWidth(filterLabel, 42) + scale(126) + scale(12) + labelWidth(searchLabel, 52) + scale(12) + scale(210) +
         scale(84) + scale(6) + scale(84) + scale(6) + scale(140) + scale(6) + scale(90) + scale(12);
}

}  // namespace

void layoutResultsPage(int x0, int y0, int W, int H) {
  const int labelH = scale(20), btnH = scale(28), gap = scale(6);
  const int filterW = labelWidth(filterLabel, 42), searchW = labelWidth(searchLabel, 52);
  move(filterLabel, x0, y0 + scale(5), filterW, labelH);
  const int f = x0 + filterW;
  // For a drop-down combo box the height includes the opened list, hence 220 rather than the
  // height of one line.
  move(filterBox, f, y0 + scale(1), scale(126), scale(220));
  const int s = f + scale(126) + scale(12);
  move(searchLabel, s, y0 + scale(5), searchW, labelH);
  move(searchBox, s + searchW, y0 + scale(2), scale(210), scale(24));
  const int c = s + searchW + scale(12) + scale(210);
  move(copyRowBtn, c, y0, scale(84), btnH);
  const int u = c + gap + scale(84);
  move(openURLBtn, u, y0, scale(84), btnH);
  const int o = u + gap + scale(84);
  move(openFolderBtn, o, y0, scale(140), btnH);
  const int r = o + gap + scale(140);
  move(openRunBtn, r, y0, scale(90), btnH);
  const int n = r + scale(12) + scale(90);
  move(countLine, n, y0 + scale(5), x0 + W - n, labelH);
  // At 100% scale and H = 500 the list starts 36 below y0 and is 462 high, leaving 2 at the
  // bottom. At the minimum height of 156 the floor of 120 applies and the list ends exactly at the
  // edge.
  move(resultsList->h, x0, y0 + btnH + scale(8), W, std::max(scale(120), H - (btnH + scale(10))));
  resultsList->fitFill(W);
}

SIZE resultsMinContent() {
  // The count line keeps room for five-digit counts.
  return {countLineOffset() + textWidth(countLine, "00000 of 00000 domains"),
          scale(28) + scale(8) + scale(120)};
}

void refreshResultsView() {
  const int sel = comboGet(filterBox);
  // No selection, or an index beyond the names, falls back to showing all rows.
  const char* filter = sel >= 0 && sel < static_cast<int>(kFilterNames.size()) ? kFilterNames[sel] : "All";
  const std::string query = getText(searchBox);
  int shown, total;
  {
    // Filtering, sorting and counting share one lock, so the row indexes and both counts describe
    // the same table. The counts are copied out to let the controls be updated after it is
    // released.
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.filteredRows = enricher::FilterResults(runState.results, filter, query);
    sortResultRows(runState.results, &runState.filteredRows, sortColumn, sortAscending);
    shown = static_cast<int>(runState.filteredRows.size());
    total = static_cast<int>(runState.results.size());
  }
  char line[64];
  snprintf(line, sizeof line, "%d of %d domains", shown, total);
  setText(countLine, line);
  resultsList->setCount(shown, true);
}

// A known id returns true even when its notification code is ignored, because the result tells the
// frame whose control it is, not whether anything changed.
bool handleResultsCommand(int id, int code) {
  switch (id) {
    case idResultsFilter:
      if (code == CBN_SELCHANGE) refreshResultsView();
      return true;
    case idResultsSearch:
      if (code == EN_CHANGE) refreshResultsView();
      return true;
    case idResultsCopyRow: copyRowText(resultsList->selected(), true); return true;
    case idResultsOpenURL: openRowURL(resultsList->selected(), true); return true;
    case idResultsOpenFolder: openResultsFolder(); return true;
    case idResultsOpenRun: openPastRun(); return true;
  }
  return false;
}

namespace {

void openPastRun() {
  using namespace std::string_view_literals;
  // Opening a run replaces the table in runState, which a run in progress is still filling.
  if (snapshotRun().running) return;
  // The dialog filter is pairs of label and pattern separated by null characters. The sv suffix
  // keeps its full length, where a plain C string would end at the first null.
  constexpr std::string_view kFilter = "Run journal (journal.jsonl)\0journal.jsonl\0All files (*.*)\0*.*\0"sv;
  const std::string path = fileDialog(mainHwnd, "Open a run: choose its journal.jsonl", kFilter, "journal.jsonl", "jsonl");
  if (path.empty()) return;
  // The user picks the journal file, but a run is identified by the folder holding it.
  openRunFolder(platform::UTF8FromPath(platform::PathFromUTF8(path).parent_path()));
}

}  // namespace

bool openRunFolder(const std::string& dir) {
  std::vector<enricher::DomainResult> table;
  bool complete = false;
  // A failed read returns before runState is touched, so the table shown until now stays.
  if (const std::string err = enricher::ReadRunTable(dir, kAppVersion, &table, &complete); !err.empty()) {
    apperr::Report(apperr::kInputFile, err, "open-run");
    msgBox(kAppName, "This folder holds no run that can be opened.");
    return false;
  }
  const int total = static_cast<int>(table.size());
  int done = 0;
  // Each row that is no longer queued adds one, so unreachable domains count as done too.
  for (const auto& r : table) done += r.Status != enricher::kStatusQueued;
  if (!complete && askYesNo("This run is unfinished (" + std::to_string(done) + " of " + std::to_string(total) +
                            " domains done). Resume it now?")) {
    // Resuming reloads the folder through Home, so nothing is placed in runState here. The true
    // returned means the folder was readable, not that the resumed run has finished.
    switchTab(0);
    resumeRunFolder(dir);
    return true;
  }
  // Tallied before the table is moved into runState, and outside the lock to hold it for less
  // time.
  const RowTally tally = tallyRows(table);
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    runState.setResults(std::move(table), tally);
    // Shown, not taken over: no journal is held and no exports are written.
    runState.folder = {};
    runState.dir = dir;
    runState.progressDone = done;
    runState.progressTotal = total;
    runState.controller = nullptr;
    runState.liveDirty = true;
  }
  gleanwright::appLog("INFO", "Opened run " + platform::UTF8FromPath(platform::PathFromUTF8(dir).filename()) + ": " +
                     std::to_string(done) + " of " + std::to_string(total) + " domains" +
                     (complete ? "" : ", unfinished"));
  updateHomeButtons(false, false);
  updateHomeStatus(done, total, false, false);
  refreshHomeLiveList();
  // Has to stay outside the locked block above: it takes runState.mu itself, and a std::mutex
  // cannot be locked twice by the same thread.
  refreshResultsView();
  return true;
}
