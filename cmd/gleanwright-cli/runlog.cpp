/*
 * Chooses the folders for the logs and the default output, and passes log lines and errors on to
 * apperr. LogHome tries one folder after another, and initRunLogs resolves it once so that both
 * logs share the result.
 */
#include "runlog.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "apperr/applog.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "apperr/codes.h"
#include "enricher/model/settings.h"

namespace gwcli {

std::string LogHome() {
#ifndef _WIN32
  // A relative XDG_STATE_HOME is invalid and ignored.
  if (std::string state = platform::GetEnv("XDG_STATE_HOME").value_or(""); !state.empty() && state.front() == '/') {
    return platform::JoinPath(state, enricher::kProductFolder);
  }
  // Reached when XDG_STATE_HOME is unset, empty or relative; a home of /home/u gives
  // /home/u/.local/state and the product folder below it.
  if (std::string home = platform::HomeFolder(); !home.empty()) {
    return platform::JoinPath(platform::JoinPath(home, ".local/state"), enricher::kProductFolder);
  }
#endif
  return platform::ProgramFolder();
}

std::string DefaultOutputFolder() {
#ifdef _WIN32
  return platform::JoinPath(platform::ProgramFolder(), "results");
#else
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // A failed lookup sets ec instead of throwing, and the bare relative name is returned.
  return ec ? std::string("results") : platform::JoinPath(platform::UTF8FromPath(cwd), "results");
#endif
}

void initRunLogs() {
  const std::string home = LogHome();
  apperr::initAppLog(home);
  apperr::InitLog(platform::JoinPath(home, "logs"));
}

void runLog(std::string_view level, std::string_view text) { apperr::appLog(level, text); }

void reportError(std::string_view code, const std::string& detail, std::string_view action) {
  apperr::Report(code, detail, action);
  const std::string text = apperr::UserText(code);
  runLog("ERROR", text);
  // Without this case an empty detail would print a blank line.
  if (detail.empty()) {
    std::fprintf(stderr, "%s\n", text.c_str());
  } else {
    std::fprintf(stderr, "%s\n%s\n", text.c_str(), detail.c_str());
  }
}

}  // namespace gwcli
