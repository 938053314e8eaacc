#include "page_home.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apperr/codes.h"
#include "applog_windows.h"
#include "appsettings_windows.h"
#include "clipboard_windows.h"
#include "input_load.h"
#include "enricher/input/normalize.h"
#include "enricher/model/settings.h"
#include "enricher/run/output.h"
#include "page_results.h"
#include "platform/fs.h"
#include "runstate_windows.h"
#include "startup_windows.h"
#include "ui_controls.h"
#include "vlist_windows.h"

using namespace gleanwright;  // the application log

namespace {

constexpr DWORD kTabStop = WS_TABSTOP;
constexpr DWORD kInputStyle = ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kNumberStyle = ES_NUMBER | WS_TABSTOP;
constexpr int kLiveFormColumn = 4;

HWND promptLabel, inputEdit, loadFileBtn, clearInputBtn, workersLabel, pagesLabel, startBtn,
    pauseBtn, stopBtn, retryBtn, openFolderBtn, statusLine, copySelectedBtn, openURLBtn;
vlist* homeList = nullptr;
std::vector<HWND> homeCtrls;

// The widest note a failed row carries; the Status column is made to show it
// whole.
constexpr const char* kWidestStatus = "Unreachable (Redirect loop)";
// The status line at its longest for runs of up to 999 domains; the window's
// minimum width leaves room for it.
constexpr const char* kStatusSample = "Running: 000/000 | OK: 000 | Emails: 000 | Phones: 000 | Forms: 000 | E-com: 000";

std::string homeLiveCell(int row, int col) {
  std::lock_guard<std::mutex> lock(runState.mu);
  if (row < 0 || row >= static_cast<int>(runState.results.size())) return "";
  const enricher::DomainResult& r = runState.results[row];
  switch (col) {
    case 0: return r.Domain;
    case 1: return rowStatusText(r);
    case 2: return joinList(r.AllEmails, ", ");
    case 3: return joinList(r.Phones, ", ");
    case 4: return r.ContactForms.empty() ? r.FinalURL : r.ContactForms.front();
    case 5: return joinList(r.TechAll, ", ");
  }
  return "";
}

// A list too large for the box, held here while the box names it. Start
// Enrich runs it as long as the box still shows its name.
struct heldList {
  std::string boxText;
  std::shared_ptr<const CountedInput> counted;  // shared with a run being made ready from it
};
std::unique_ptr<heldList> held;
// What the last parse skipped, for the status line of the run it started.
int skippedLines = 0;
std::string loadingName;

bool runActive() { return snapshotRun().running; }

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void loadInputFile() {
  using namespace std::string_view_literals;
  constexpr std::string_view kFilter = "Text & CSV (*.txt;*.csv)\0*.txt;*.csv\0All files (*.*)\0*.*\0"sv;
  std::string path = fileDialog(mainHwnd, "Select domain list (.txt / .csv)", kFilter, "", "txt");
  if (path.empty()) return;
  loadInputPath(path);
}

// The clipboard's text when it is too large for the box; "" otherwise (the
// edit control pastes it itself then).
std::string largeClipboardText() {
  if (!OpenClipboard(mainHwnd)) return {};
  std::string out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* w = static_cast<const wchar_t*>(GlobalLock(h))) {
      const size_t n = wcsnlen(w, GlobalSize(h) / sizeof(wchar_t));
      size_t longest = 0, line = 0;
      for (size_t i = 0; i < n; ++i) {
        line = w[i] == L'\n' ? 0 : line + 1;
        longest = std::max(longest, line);
      }
      // UTF-16 units: a unit is at least one byte of UTF-8.
      if (n > kBoxTextLimit || longest > kBoxLineLimit) out = fromWide(w, n);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

WNDPROC inputEditProc = nullptr;

// A paste too large for the box is parsed on a thread, as a loaded file is.
LRESULT CALLBACK inputEditSubclass(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PASTE && !runActive()) {
    std::string text = largeClipboardText();
    if (!text.empty()) {
      if (startInputParse(std::move(text))) {
        loadingName = "pasted list";
        enable(loadFileBtn, false);
        setText(statusLine, "Reading pasted list: 0%");
      }
      return 0;
    }
  }
  return CallWindowProcW(inputEditProc, h, message, wParam, lParam);
}

void togglePause() {
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    // Before the first run there is nothing to pause, and the placeholder
    // status stays.
    if (!runState.controller) return;
    if (runState.paused) {
      runState.controller->Resume();
      runState.paused = false;
    } else {
      runState.controller->Pause();
      runState.paused = true;
    }
  }
  const RunSnapshot run = snapshotRun();
  updateHomeButtons(run.running, run.paused);
  updateHomeStatus(run.progressDone, run.progressTotal, run.running, run.paused);
}

// Set by Stop, read when the batch has returned: a run its user stopped is
// not offered for resuming at the next start.
bool stoppedByUser = false;

void stopRun() {
  const std::shared_ptr<enricher::Controller> ctl = snapshotRun().controller;
  if (!ctl) return;
  stoppedByUser = true;
  ctl->Stop();
  appLog("INFO", "Stop requested by user");
}

// The status line as it was before a run was being made ready, shown again
// when the run cannot start.
std::string statusBeforePreparing;

// The buttons of an idle page. Pause and Stop, which go, hand the focus to
// Start Enrich, never on to Retry Unreachable (the next Enter would start a
// retry); elsewhere the focus stays where the user left it.
void showIdleButtons() {
  HWND focus = GetFocus();
  updateHomeButtons(false, false);
  if (focus == pauseBtn || focus == stopBtn) {
    SetFocus(startBtn);
  } else if (focus != nullptr && GetFocus() != focus && IsWindowEnabled(focus) && IsWindowVisible(focus)) {
    SetFocus(focus);
  }
}

// A new run made ready: shown on the page and started.
void startPreparedRun(std::unique_ptr<NewRunJob> job, bool shownRunning) {
  int total = 0;
  std::function<void()> batch = installNewRun(std::move(job), &total);
  if (!batch) {
    if (shownRunning) {
      stoppedByUser = false;
      showIdleButtons();
      setText(statusLine, statusBeforePreparing);
    }
    return;
  }
  const RunSnapshot run = snapshotRun();
  updateHomeButtons(true, run.paused);
  refreshHomeLiveList();
  // The line would show the last run's figures until the first tick.
  updateHomeStatus(0, total, true, run.paused);
  launchRun(std::move(batch));
}

// A new run of the input box's domains (or of the list it names) with the
// settings s. A large list is made ready on a thread; the page shows it
// running meanwhile, and the run starts when msgRunPrepared arrives.
void startNewRun(const enricher::Settings& s) {
  if (inputLoading() || runPreparing()) return;
  const std::string text = getText(inputEdit);
  std::shared_ptr<const CountedInput> counted =
      held && text == held->boxText ? held->counted : std::make_shared<const CountedInput>(countInput(text));
  skippedLines = counted->skippedLines;
  bool refused = false;
  std::unique_ptr<NewRunJob> job = beginNewRun(std::move(counted), s, &refused);
  if (refused) return;
  if (job) {
    startPreparedRun(std::move(job), false);
    return;
  }
  statusBeforePreparing = getText(statusLine);
  updateHomeButtons(true, false);
  updateHomeStatus(0, preparingDomains(), true, false);
}

// Runs the rows of the table that are not "OK" again with the settings s.
void startRetryRun(const enricher::Settings& s) {
  int count = 0;
  std::function<void()> batch = prepareRetryRun(s, &count);
  if (!batch) return;
  updateHomeButtons(true, false);
  // Until the first retried domain reports, the line would still show the
  // previous run as done.
  updateHomeStatus(0, count, true, false);
  launchRun(std::move(batch));
}

// Loads the run in dir into the Home list and crawls the domains its journal
// has no finished record for, with the journal's pages, timeout and retry.
void resumeRun(const std::string& dir) {
  std::string domains;
  std::function<void()> batch = prepareResumedRun(dir, appSettings, &domains);
  if (!batch) return;
  // Taken up again: should it die now, the next start asks about it anew.
  enricher::SetResumeMark(dir, enricher::ResumeMark::kNone);
  stoppedByUser = false;
  held.reset();
  setText(inputEdit, domains);
  updateHomeButtons(true, false);
  refreshHomeLiveList();
  launchRun(std::move(batch));
}

}  // namespace

HWND workersEdit = nullptr;
HWND pagesEdit = nullptr;

const char* pauseCaption(bool paused) { return paused ? "Resu&me" : "&Pause"; }

void createHomePage(HWND parent, HINSTANCE inst) {
  promptLabel = createCtrl("STATIC",
                           "Paste domains, URLs, emails, or CSV lines (one or many per line — "
                           "duplicates removed automatically):",
                           kLongLabelStyle, 0, 0, 0, 0, parent, 0, inst);
  inputEdit = createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", "", kInputStyle, 0, 0, 0, 0, parent, idHomeInput, inst);
  // An edit control lets the user type or paste only about 32K characters
  // until told otherwise, and drops the rest without a word: a pasted list of
  // a few thousand domains would lose its tail. 0 lifts the limit to the
  // control's maximum.
  SendMessageW(inputEdit, EM_SETLIMITTEXT, 0, 0);
  inputEditProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(inputEdit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(inputEditSubclass)));
  loadFileBtn = createCtrl("BUTTON", "Load &File...", kTabStop, 0, 0, 0, 0, parent, idHomeLoadFile, inst);
  clearInputBtn = createCtrl("BUTTON", "Clear &Input", kTabStop, 0, 0, 0, 0, parent, idHomeClearInput, inst);
  workersLabel = createCtrl("STATIC", "Workers:", kLabelStyle, 0, 0, 0, 0, parent, 0, inst);
  workersEdit = createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", std::to_string(appSettings.Workers), kNumberStyle,
                             0, 0, 0, 0, parent, idHomeWorkers, inst);
  pagesLabel = createCtrl("STATIC", "Max pages:", kLabelStyle, 0, 0, 0, 0, parent, 0, inst);
  pagesEdit = createCtrlEx(WS_EX_CLIENTEDGE, "EDIT", std::to_string(appSettings.MaxPages), kNumberStyle,
                           0, 0, 0, 0, parent, idHomePages, inst);
  startBtn = createCtrl("BUTTON", "Start &Enrich", kTabStop, 0, 0, 0, 0, parent, idHomeStart, inst);
  pauseBtn = createCtrl("BUTTON", pauseCaption(false), kTabStop, 0, 0, 0, 0, parent, idHomePause, inst);
  stopBtn = createCtrl("BUTTON", "St&op", kTabStop, 0, 0, 0, 0, parent, idHomeStop, inst);
  retryBtn = createCtrl("BUTTON", "Retr&y Unreachable", kTabStop, 0, 0, 0, 0, parent, idHomeRetry, inst);
  openFolderBtn = createCtrl("BUTTON", "Open Results Fol&der", kTabStop, 0, 0, 0, 0, parent, idHomeOpenFolder, inst);
  statusLine = createCtrl("STATIC", "Ready. Enter domains and click Start Enrich.", kLongLabelStyle, 0, 0, 0, 0,
                          parent, 0, inst);
  copySelectedBtn = createCtrl("BUTTON", "&Copy Selected", kTabStop, 0, 0, 0, 0, parent, idHomeCopySelected, inst);
  openURLBtn = createCtrl("BUTTON", "Open &URL", kTabStop, 0, 0, 0, 0, parent, idHomeOpenURL, inst);

  std::vector<vcol> cols = {
      {"Domain", 155, false, false},
      {"Status", 72, false, false},
      {"Emails", 200, false, false},
      {"Phones", 135, false, false},
      {"Contact Form / URL", 210, false, false},
      {"Tech Stack", 230, false, true},
  };
  homeList = newVList(parent, inst, idHomeList, cols, homeLiveCell);
  homeList->fitColumn(1, kWidestStatus);
  homeList->dbl = [](int row) { openRowURL(row, false); };
  homeList->click = [](int row, int col) {
    if (col == kLiveFormColumn) openRowURL(row, false);
  };
  homeList->onCopy = [](int row) { copyRowText(row, false); };
  homeList->tip = [](int row, int) {
    auto [r, found] = getRowResult(row, false);
    return found ? r.Domain + ": " + rowStatusText(r) : std::string();
  };

  homeCtrls = {promptLabel, inputEdit, loadFileBtn, clearInputBtn, workersLabel, workersEdit,
               pagesLabel, pagesEdit, startBtn, pauseBtn, stopBtn, retryBtn,
               openFolderBtn, statusLine, copySelectedBtn, openURLBtn, homeList->h};
  updateHomeButtons(false, false);
}

void showHomePage(bool visible) {
  for (HWND h : homeCtrls) visible ? show(h) : hide(h);
}

void layoutHomePage(int x0, int y0, int W, int H) {
  const int labelH = scale(20), btnH = scale(28), gap = scale(6);
  const int inputH = H < scale(420) ? scale(110) : scale(155);
  move(promptLabel, x0, y0, W, labelH);
  const int y1 = y0 + scale(20) + scale(4);
  move(inputEdit, x0, y1, W, inputH);

  const int r1 = y1 + inputH + scale(8);
  move(loadFileBtn, x0, r1, scale(90), btnH);
  const int clearX = x0 + scale(90) + gap;
  move(clearInputBtn, clearX, r1, scale(88), btnH);
  const int workersW = labelWidth(workersLabel, 56), pagesW = labelWidth(pagesLabel, 68);
  const int a = clearX + scale(88) + scale(12);
  move(workersLabel, a, r1 + scale(5), workersW, labelH);
  move(workersEdit, a + workersW, r1 + scale(2), scale(56), scale(24));
  const int b = a + workersW + scale(12) + scale(56);
  move(pagesLabel, b, r1 + scale(5), pagesW, labelH);
  move(pagesEdit, b + pagesW, r1 + scale(2), scale(44), scale(24));
  const int c = b + pagesW + scale(12) + scale(44);
  move(startBtn, c, r1, scale(104), btnH);
  const int pauseX = c + gap + scale(104);
  move(pauseBtn, pauseX, r1, scale(74), btnH);
  move(stopBtn, pauseX + gap + scale(74), r1, scale(66), btnH);

  const int r2 = r1 + btnH + gap;
  move(retryBtn, x0, r2, scale(130), btnH);
  const int folderX = x0 + scale(130) + gap;
  move(openFolderBtn, folderX, r2, scale(140), btnH);
  const int copyX = folderX + gap + scale(140);
  move(copySelectedBtn, copyX, r2, scale(100), btnH);
  const int urlX = copyX + gap + scale(100);
  move(openURLBtn, urlX, r2, scale(84), btnH);
  const int statusX = urlX + scale(12) + scale(84);
  move(statusLine, statusX, r2 + scale(5), x0 + W - statusX, labelH);

  const int listY = r2 + btnH + scale(8);
  move(homeList->h, x0, listY, W, std::max(scale(120), y0 + H - listY));
  homeList->fitFill(W);
}

void updateHomeButtons(bool isRunning, bool isPaused) {
  bool haveRows;
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    haveRows = !runState.results.empty();
  }
  const bool writing = exportsWriting();
  // Enabled first, then disabled: a button pressed from the keyboard hands
  // its focus on to the next one usable (Start Enrich to Pause, Stop to
  // Retry Unreachable), not to one about to be disabled.
  const std::pair<HWND, bool> states[] = {
      {startBtn, !isRunning}, {loadFileBtn, !isRunning}, {clearInputBtn, !isRunning},
      {pauseBtn, isRunning && !writing},  {stopBtn, isRunning && !writing},      {retryBtn, !isRunning && haveRows},
  };
  for (const auto& [h, on] : states) {
    if (on && !(h == loadFileBtn && inputLoading())) enable(h, true);
  }
  for (const auto& [h, on] : states) {
    if (!on) enable(h, false);
  }
  setText(pauseBtn, pauseCaption(isPaused));
}

SIZE homeMinContent() {
  // The first button row ends with Stop; the status line after the second
  // row keeps room for a run of three-digit figures; the prompt stays whole.
  const int stopEnd = scale(90) + scale(6) + scale(88) + scale(12) + labelWidth(workersLabel, 56) + scale(56) +
                      scale(12) + labelWidth(pagesLabel, 68) + scale(44) + scale(12) + scale(104) + scale(6) +
                      scale(74) + scale(6) + scale(66);
  const int statusX = scale(130) + scale(6) + scale(140) + scale(6) + scale(100) + scale(6) + scale(84) + scale(12);
  const int w = std::max({stopEnd, statusX + textWidth(statusLine, kStatusSample),
                          textWidth(promptLabel, getText(promptLabel))});
  // The short input box, both button rows and the list at its least.
  const int h = scale(20) + scale(4) + scale(110) + scale(8) + scale(28) + scale(6) + scale(28) + scale(8) + scale(120);
  return {w, h};
}

void updateHomeStatus(int done, int total, bool isRunning, bool isPaused) {
  if (runPreparing()) {
    setText(statusLine, "Preparing the run of " + countOf(preparingDomains(), "domain", "domains") + "...");
    return;
  }
  if (exportsWriting()) {
    setText(statusLine, "Writing the exports of " + countOf(writingRows(), "domain", "domains") + "...");
    return;
  }
  RowTally t;
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    t = runState.tally;
  }
  const char* word = !isRunning ? "Done" : isPaused ? "Paused" : "Running";
  char line[256];
  snprintf(line, sizeof line, "%s: %d/%d | OK: %d | Emails: %d | Phones: %d | Forms: %d | E-com: %d",
           word, done, total, t.ok, t.emails, t.phones, t.forms, t.ecom);
  std::string text = line;
  if (skippedLines > 0) text += " | Skipped: " + countOf(skippedLines, "not a domain", "not domains");
  setText(statusLine, text);
}

void refreshHomeLiveList() {
  int n;
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    n = static_cast<int>(runState.results.size());
  }
  homeList->setCount(n, true);
}

bool handleHomeCommand(int id, int /*code*/) {
  switch (id) {
    case idHomeLoadFile: loadInputFile(); return true;
    case idHomeClearInput:
      held.reset();
      setText(inputEdit, "");
      return true;
    case idHomeStart: startBatchRun(false); return true;
    case idHomePause: togglePause(); return true;
    case idHomeStop: stopRun(); return true;
    case idHomeRetry: startBatchRun(true); return true;
    case idHomeOpenFolder: openResultsFolder(); return true;
    case idHomeCopySelected: copyRowText(homeList->selected(), false); return true;
    case idHomeOpenURL: openRowURL(homeList->selected(), false); return true;
  }
  return false;
}

void startBatchRun(bool retry) {
  // getNum hands back the default unclamped, and a loaded Workers has no
  // upper bound; keep it inside an int for the run options.
  const int workers = static_cast<int>(std::min<int64_t>(getNum(workersEdit, appSettings.Workers, enricher::kWorkersRange.min, enricher::kWorkersRange.max), INT_MAX));
  const int pages = static_cast<int>(getNum(pagesEdit, appSettings.MaxPages, enricher::kPagesRange.min, enricher::kPagesRange.max));
  appSettings.Workers = workers;
  appSettings.MaxPages = pages;
  saveAppSettings();  // a failure here is not worth a dialog
  if (retry) {
    startRetryRun(appSettings);
  } else {
    startNewRun(appSettings);
  }
}

namespace {

// Where the focus was when the writing of the exports disabled it, and where
// it went then.
HWND focusBeforeWriting = nullptr;
HWND focusWhileWriting = nullptr;

void applyRunEnd(const RunEnding& e) {
  int done = 0, total = 0;
  finishRun(e, &done, &total);
  const RunSnapshot run = snapshotRun();
  bool complete;
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    complete = runState.folder.Complete;
  }
  if (stoppedByUser && !complete && !run.dir.empty()) enricher::SetResumeMark(run.dir, enricher::ResumeMark::kStopped);
  stoppedByUser = false;
  // Left on Pause or Stop, the focus goes to Start Enrich as at once it would
  // have; moved by the user meanwhile, it stays.
  const bool focusOnRunButton =
      focusBeforeWriting != nullptr && GetFocus() == focusWhileWriting &&
      (focusBeforeWriting == pauseBtn || focusBeforeWriting == stopBtn);
  focusBeforeWriting = focusWhileWriting = nullptr;
  showIdleButtons();
  if (focusOnRunButton) SetFocus(startBtn);
  updateHomeStatus(done, total, false, false);
  refreshHomeLiveList();
  refreshResultsView();
}

}  // namespace

void onRunCompleted() {
  if (std::unique_ptr<RunEnding> e = beginRunEnd()) {
    applyRunEnd(*e);
    return;
  }
  // The exports are written on a thread: nothing starts and nothing is left
  // to pause or stop until they are.
  focusBeforeWriting = GetFocus();
  updateHomeButtons(true, false);
  focusWhileWriting = GetFocus();
  updateHomeStatus(0, 0, true, false);
}

void onRunEndWritten(LPARAM lParam) { applyRunEnd(*takeRunEnding(lParam)); }

void awaitRunEnd() {
  if (!exportsWriting()) return;
  if (std::unique_ptr<RunEnding> e = awaitRunEnding()) applyRunEnd(*e);
}

std::string resumeQuestion(const enricher::UnfinishedRun& u) {
  return "An unfinished run from " + u.When + " (" + std::to_string(u.Done) + " of " + std::to_string(u.Total) +
         " domains) was found in " + u.Dir +
         ". Resume it?\n\nIf you answer No, you are not asked again; Open Run... on the Results page can still "
         "resume it.";
}

namespace {

void askAboutRun(const enricher::UnfinishedRun& u) {
  if (askYesNo(resumeQuestion(u))) {
    resumeRun(u.Dir);
  } else if (const std::string err = enricher::SetResumeMark(u.Dir, enricher::ResumeMark::kDeclined); !err.empty()) {
    appLog("ERROR", "Could not note the answer in the run folder: " + err);
  }
}

}  // namespace

void offerUnfinishedRun() {
  enricher::UnfinishedRun u;
  if (enricher::FindRunToOffer(appSettings.OutputDir, kAppVersion, &u)) askAboutRun(u);
}

void offerUnfinishedRunLater() {
  HWND target = mainHwnd;
  std::thread([target, base = appSettings.OutputDir] {
    auto found = std::make_unique<enricher::UnfinishedRun>();
    if (!enricher::FindRunToOffer(base, kAppVersion, found.get())) return;
    if (PostMessageW(target, msgRunToOffer, 0, reinterpret_cast<LPARAM>(found.get()))) found.release();
  }).detach();
}

void onRunToOffer(LPARAM lParam) {
  const std::unique_ptr<enricher::UnfinishedRun> u(reinterpret_cast<enricher::UnfinishedRun*>(lParam));
  // The user has started something meanwhile: the run stays unasked, and the
  // next start offers it again.
  if (runActive() || runPreparing() || inputLoading()) return;
  askAboutRun(*u);
}

void onRunPrepared(LPARAM lParam) { startPreparedRun(takeNewRunJob(lParam), true); }

void resumeRunFolder(const std::string& dir) { resumeRun(dir); }

void noteUserStop() { stoppedByUser = true; }

void loadInputPath(const std::string& path) {
  if (runActive() || !startInputLoad(path)) return;
  loadingName = baseName(path);
  enable(loadFileBtn, false);
  setText(statusLine, "Loading " + loadingName + ": 0%");
}

void homeTick() {
  if (inputLoading()) {
    setText(statusLine, (loadingName == "pasted list" ? std::string("Reading pasted list") : "Loading " + loadingName) +
                            ": " + std::to_string(inputLoadPercent()) + "%");
  }
}

void onInputLoaded(LPARAM lParam) {
  std::unique_ptr<InputLoad> load = takeInputLoad(lParam);
  enable(loadFileBtn, !runActive());
  if (!load->error.empty()) {
    apperr::Report(apperr::kInputFile, load->error, "load-file");
    setText(statusLine, "Could not read " + baseName(load->name) + ".");
    msgBox(kAppName, apperr::UserText(apperr::kInputFile));
    return;
  }
  if (load->notText) {
    apperr::Report(apperr::kInputFile, load->name + " is not a text file", "load-file");
    setText(statusLine, "Not loaded: " + baseName(load->name) + " is not a text file.");
    msgBox(kAppName, baseName(load->name) +
                         " is not a text file, so it was not loaded. The input box keeps its list.");
    return;
  }
  const std::string summary = inputSummary(load->counted);
  if (load->fitsBox()) {
    held.reset();
    setText(inputEdit, load->text);
  } else {
    held = std::make_unique<heldList>();
    held->boxText = "[" + (load->fromFile ? "File " + load->name : std::string("Pasted list")) + ": " +
                    summary + ". Too large to show here; Start Enrich runs it, Clear Input lets it go.]";
    held->counted = std::make_shared<const CountedInput>(std::move(load->counted));
    setText(inputEdit, held->boxText);
  }
  if (load->fromFile) appLog("INFO", "Loaded input file");
  // The Logs page hides paths; the base name stays readable there.
  appLog("INFO", load->fromFile ? "Input file " + baseName(load->name) + ": " + summary + "; read from " + load->name
                                : "Pasted list: " + summary);
  setText(statusLine, (load->fromFile ? "Loaded " + baseName(load->name) : std::string("Pasted list")) + ": " +
                          summary + ".");
}
