#include "console.h"

#include <cstdio>
#include <new>

#include "apperr/codes.h"
#include "enricher/input/normalize.h"
#include "enricher/run/output.h"
#include "platform/fs.h"
#include "runlog.h"

namespace gwcli {
namespace {

// Reads standard input under the same cap as an input file. Returns "" or
// the failure's text.
std::string readStdin(std::string* data) {
  // Someone who typed the command without INPUT would otherwise see nothing happen.
  if (StdinIsTerminal()) {
#ifdef _WIN32
    std::fputs("Reading domains from standard input until end of input (Ctrl+Z, then Enter)\n", stderr);
#else
    std::fputs("Reading domains from standard input until end of input (Ctrl+D)\n", stderr);
#endif
  }
  SetStdinBinary();
  try {
    const platform::ReadResult r = platform::ReadStream(stdin, enricher::kMaxInputFileBytes, data);
    if (r.tooLarge) return platform::TooLargeText("standard input", enricher::kMaxInputFileBytes);
    return r.ok() ? std::string() : "read standard input: read error";
  } catch (const std::bad_alloc&) {
    data->clear();
    return "read standard input: out of memory";
  }
}

// Says on stderr what of the input is not crawled, as the log counts it, with
// the first few tokens that are not domains so that a wrong column shows.
void noteSkipped(const enricher::ParsedInput& parsed) {
  if (parsed.rejected == 0 && parsed.duplicates == 0) return;
  std::string line = "Skipped";
  if (parsed.rejected > 0) {
    line += " " + std::to_string(parsed.rejected) +
            (parsed.rejected == 1 ? " token that is not a domain (" : " tokens that are not domains (");
    for (size_t i = 0; i < parsed.firstRejected.size(); ++i) {
      std::string token = parsed.firstRejected[i];
      if (token.size() > 40) token = token.substr(0, 40) + "...";
      line += (i > 0 ? ", " : "") + token;
    }
    line += static_cast<size_t>(parsed.rejected) > parsed.firstRejected.size() ? ", ...)" : ")";
  }
  if (parsed.duplicates > 0) {
    line += std::string(parsed.rejected > 0 ? " and " : " ") + std::to_string(parsed.duplicates) +
            (parsed.duplicates == 1 ? " duplicate" : " duplicates");
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

bool ReadInput(const std::string& input, enricher::ParsedInput* parsed) {
  auto failed = [](const std::string& err) {
    reportError(apperr::kInputFile, err, "load-file");
    return false;
  };
  std::string text;
  if (input.empty() || input == "-") {
    if (std::string err = readStdin(&text); !err.empty()) return failed(err);
  } else {
    if (std::string err = platform::ReadWholeFile(input, &text, enricher::kMaxInputFileBytes); !err.empty()) {
      return failed(err);
    }
    runLog("INFO", "Loaded input file");
  }
  try {
    *parsed = enricher::ParseInput(text);
  } catch (const std::bad_alloc&) {
    return failed("parse input: out of memory");
  }
  noteSkipped(*parsed);
  return true;
}

}  // namespace gwcli
