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

}  // namespace

bool ReadInput(const std::string& input, enricher::ParsedInput* parsed) {
  auto failed = [](const std::string& err) {
    apperr::Report(apperr::kInputFile, err, "load-file");
    std::fprintf(stderr, "%s\n", apperr::UserText(apperr::kInputFile).c_str());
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
  return true;
}

}  // namespace gwcli
