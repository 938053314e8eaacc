#ifndef GLEANWRIGHT_PAGE_HOME_H_
#define GLEANWRIGHT_PAGE_HOME_H_

// The Home page: the input box, run parameters, run buttons, status line and
// the live list, and the commands that start, pause, stop, retry and resume
// runs (the runs themselves are in runstate_windows.h).
//
// The page functions the main window calls are declared in pages.h.
// Everything here runs on the UI thread.

#include <string>

#include "enricher/run/run_folder.h"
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


// Starts a new run from the input box (retry false) or re-runs the rows of the
// current table that are not "OK" (retry true). Failures are told to the user
// in a message box and leave the run state as it was.
void startBatchRun(bool retry);

// Loads the list in the file at path into the input box off the UI thread (Load
// File..., a file dropped on the window). Ignored during a run or a load.
void loadInputPath(const std::string& path);


// The question offerUnfinishedRun asks about u.
std::string resumeQuestion(const enricher::UnfinishedRun& u);

// Caption of the Pause button, which reads Resume while the run is paused;
// both keep one Alt+letter key apart from the page's other buttons.
const char* pauseCaption(bool paused);

// The run going on is being stopped by its user (Stop, or closing the window
// during a run): it is not offered for resuming when the program next starts.
void noteUserStop();

#endif  // GLEANWRIGHT_PAGE_HOME_H_
