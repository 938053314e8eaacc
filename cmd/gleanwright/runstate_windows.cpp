#include "runstate_windows.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "appsettings_windows.h"
#include "clipboard_windows.h"
#include "enricher/crawl/engine.h"
#include "enricher/run/output.h"
#include "platform/fs.h"
#include "ui_controls.h"

RunState runState;
std::atomic<int> liveRunThreads{0};

RunSnapshot snapshotRun(bool clearDirty) {
  std::lock_guard<std::mutex> lock(runState.mu);
  RunSnapshot s;
  s.running = runState.running;
  s.paused = runState.paused;
  s.liveDirty = runState.liveDirty;
  s.progressDone = runState.progressDone;
  s.progressTotal = runState.progressTotal;
  s.controller = runState.controller;
  s.dir = runState.dir;
  if (clearDirty) runState.liveDirty = false;
  return s;
}

std::pair<enricher::DomainResult, bool> getRowResult(int row, bool resultsRow) {
  std::lock_guard<std::mutex> lock(runState.mu);
  int idx = row;
  if (resultsRow) {
    if (row < 0 || row >= static_cast<int>(runState.filteredRows.size())) return {{}, false};
    idx = runState.filteredRows[row];
  }
  if (idx < 0 || idx >= static_cast<int>(runState.results.size())) return {{}, false};
  return {runState.results[idx], true};
}

std::string joinList(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string rowStatusText(const enricher::DomainResult& r) {
  return r.Status == enricher::kStatusOK ? "OK (" + std::to_string(r.HTTPStatus) + ")" : r.Note;
}

std::string rowOpenAddress(const enricher::DomainResult& r) {
  if (!r.ContactForms.empty()) return r.ContactForms.front();
  if (!r.FinalURL.empty()) return r.FinalURL;
  if (!r.Domain.empty()) return "https://" + r.Domain;
  return "";
}

std::string rowClipboardText(const enricher::DomainResult& r) {
  return r.Domain + "\t" + joinList(r.AllEmails, ", ") + "\t" + joinList(r.Phones, ", ") + "\t" +
         joinList(r.ContactForms, ", ") + "\t" + joinList(r.Socials, ", ") + "\t" +
         joinList(r.TechAll, ", ");
}

bool isWebAddress(std::string_view addr) {
  auto startsWith = [&](std::string_view prefix) {
    if (addr.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
      if (std::tolower(static_cast<unsigned char>(addr[i])) != prefix[i]) return false;
    }
    return true;
  };
  return startsWith("http://") || startsWith("https://");
}

void openRowURL(int row, bool resultsRow) {
  auto [r, found] = getRowResult(row, resultsRow);
  if (!found) return;
  // The address comes from a crawled site; the shell would also run a program
  // or open a local file for anything that is not a web address.
  std::string addr = rowOpenAddress(r);
  if (isWebAddress(addr)) shellOpen(addr);
}

void copyRowText(int row, bool resultsRow) {
  auto [r, found] = getRowResult(row, resultsRow);
  if (found) copyToClipboard(rowClipboardText(r));
}

void openResultsFolder() {
  std::string dir = snapshotRun().dir;
  if (dir.empty()) dir = appSettings.OutputDir;
  // Paths are UTF-8; a plain std::string would be read in the ANSI code page.
  std::error_code ec;
  std::filesystem::create_directories(platform::PathFromUTF8(dir), ec);
  shellOpen(dir);
}
