#ifndef GLEANWRIGHT_PAGE_HOME_H_
#define GLEANWRIGHT_PAGE_HOME_H_

// The Home page (input box, run parameters, run buttons, status line and the
// live list) and the orchestration of runs: starting a new or retry run on a
// background thread, storing the engine's reports in the run state, and
// finishing the run on the UI thread.
//
// The page functions the main window calls are declared in pages.h.
// Everything here runs on the UI thread, except the two run callbacks, which
// the engine calls on its worker threads and which only take runState.mu.

#include <functional>

#include "enricher/crawl/engine.h"
#include "pages.h"

// Control ids of the Home page.
enum : int {
  idHomeInput = 201,
  idHomeLoadFile = 202,
  idHomeClearInput = 203,
  idHomeStart = 204,
  idHomePause = 205,
  idHomeStop = 206,
  idHomeRetry = 207,
  idHomeOpenFolder = 208,
  idHomeWorkers = 209,
  idHomePages = 210,
  idHomeList = 211,
  idHomeCopySelected = 212,
  idHomeOpenURL = 213,
};

// The run parameter fields; the Settings page writes saved values into them.
extern HWND workersEdit;
extern HWND pagesEdit;

// Enables the run buttons for the given run state and names the Pause button.
void updateHomeButtons(bool running, bool paused);

// Starts a new run from the input box (retry false) or re-runs the rows of the
// current table that are not "OK" (retry true). Failures are told to the user
// in a message box and leave the run state as it was.
void startBatchRun(bool retry);

// Adjusts the options of every run just before its thread starts. Empty in the
// program; the tests use it to keep runs on loopback servers.
extern std::function<void(enricher::RunOptions&)> homeRunOptionsHook;

#endif  // GLEANWRIGHT_PAGE_HOME_H_
