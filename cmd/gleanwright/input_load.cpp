/*
 * Loads a domain list on a detached thread, from a file or from pasted text, and counts its
 * domains, duplicates and skipped lines. The two start functions claim the loading flag, reset the
 * shared progress counters and hand a new InputLoad to the thread, which fills it and posts its
 * pointer to mainHwnd, failures included. The receiver must pass that pointer to takeInputLoad,
 * which also clears the flag; until then further starts are refused. Meanwhile inputLoadPercent
 * reads the counters.
 */
#include "input_load.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <unordered_set>

#include "enricher/input/normalize.h"
#include "platform/fs.h"
#include "ui_controls.h"

namespace {

// The splitter's bytes, read off the engine's own pattern once, so the lines
// split exactly as ParseInput splits them.
const std::array<bool, 256>& separators() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      t[b] = RE2::FullMatch(re2::StringPiece(&c, 1), enricher::splitterPattern());
    }
    return t;
  }();
  return table;
}

std::atomic<bool> loading{false};
std::atomic<int64_t> loadDone{0};
std::atomic<int64_t> loadTotal{0};

// Progress counts reading and parsing as one byte each, so a file goes from 0
// to 100 once.
void finishLoad(InputLoad* load) {
  // A successful post hands load to the receiver, so it must not be touched after this call.
  if (!PostMessageW(mainHwnd, msgInputLoaded, 0, reinterpret_cast<LPARAM>(load))) {
    delete load;  // the window is gone
    loading.store(false);
  }
}

void readAndParse(InputLoad* load) {
  const std::filesystem::path p = platform::PathFromUTF8(load->name);
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(p, ec);
  std::ifstream in(p, std::ios::binary);
  // On failure file_size returns the largest uintmax_t, so ec has to be tested before size is
  // compared or doubled.
  if (!in || ec) {
    load->error = "cannot open " + load->name + ": " + (ec ? ec.message() : std::generic_category().message(errno));
    return;
  }
  if (size > enricher::kMaxInputFileBytes) {
    load->error = "cannot read " + load->name + ": " + std::to_string(size) + " bytes is more than the " +
                  std::to_string(enricher::kMaxInputFileBytes >> 20) + " MiB an input file may have";
    return;
  }
  // For a 3,000,000-byte file the total is 6,000,000: reading ends at 50 percent and parsing
  // supplies the rest.
  loadTotal.store(static_cast<int64_t>(size) * 2);
  try {
    load->text.resize(static_cast<size_t>(size));
    constexpr size_t kChunk = size_t{1} << 20;
    size_t got = 0;
    while (got < load->text.size()) {
      const size_t want = std::min(kChunk, load->text.size() - got);
      in.read(load->text.data() + got, static_cast<std::streamsize>(want));
      const size_t n = static_cast<size_t>(in.gcount());
      got += n;
      loadDone.store(static_cast<int64_t>(got));
      if (n < want) break;
    }
    if (in.bad()) {
      load->error = "cannot read " + load->name;
      return;
    }
    // After a short read the tail still holds the zero bytes from resize; left in place, they
    // would get the list refused as not text.
    load->text.resize(got);
  } catch (const std::bad_alloc&) {
    load->error = "cannot read " + load->name + ": out of memory";
    return;
  }
  if (!looksLikeText(std::string_view(load->text).substr(0, 65536)) ||
      load->text.find('\0') != std::string::npos) {
    load->notText = true;
    load->text.clear();
    return;
  }
  std::atomic<int64_t> parsed{0};
  const int64_t base = loadDone.load();
  // countInput counts from zero, so this thread adds the bytes already read. Its destructor
  // requests a stop and joins when the function returns, before parsed and base go away and before
  // finishLoad posts the result.
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      loadDone.store(base + parsed.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  load->counted = countInput(load->text, &parsed);
}

}  // namespace

CountedInput countInput(std::string_view text, std::atomic<int64_t>* progress) {
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  size_t offset = 0;
  if (text.substr(0, kBOM.size()) == kBOM) offset = kBOM.size();

  CountedInput out;
  std::unordered_set<std::string> seen;
  const std::array<bool, 256>& isSep = separators();
  std::string host;
  const size_t n = text.size();
  size_t lineStart = offset;
  bool lineHasToken = false, lineHasDomain = false;
  size_t pos = offset, reported = 0;
  auto endLine = [&](size_t at) {
    // A line with several tokens counts as skipped once, and not at all if one of them is a
    // domain, even a duplicate. A blank line has no token and is not counted.
    if (lineHasToken && !lineHasDomain) ++out.skippedLines;
    out.longestLine = std::max(out.longestLine, at - lineStart);
    lineHasToken = lineHasDomain = false;
  };
  while (pos < n) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '\n') {
      endLine(pos);
      lineStart = ++pos;
      continue;
    }
    if (isSep[c]) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < n && !isSep[static_cast<unsigned char>(text[end])]) ++end;
    lineHasToken = true;
    if (enricher::NormalizeDomain(text.substr(pos, end - pos), &host)) {
      lineHasDomain = true;
      // The set detects repeats while the vector keeps the domains in order of first appearance.
      if (seen.insert(host).second) {
        out.parsed.domains.push_back(host);
      } else {
        ++out.parsed.duplicates;
      }
    }
    pos = end;
    if (progress != nullptr && pos - reported > 65536) {
      progress->store(static_cast<int64_t>(pos));
      reported = pos;
    }
  }
  // Closes a last line that lacks a newline; after a trailing newline it adds nothing.
  endLine(n);
  if (progress != nullptr) progress->store(static_cast<int64_t>(n));
  return out;
}

std::string inputSummary(const CountedInput& c) {
  const int n = static_cast<int>(c.parsed.domains.size());
  return countOf(n, "domain", "domains") + ", " +
         countOf(c.skippedLines, "line skipped as not a domain", "lines skipped as not domains") + ", " +
         countOf(c.parsed.duplicates, "duplicate", "duplicates");
}

std::string countOf(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool looksLikeText(std::string_view bytes) {
  size_t control = 0;
  for (unsigned char c : bytes) {
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') ++control;
  }
  // 100 bytes may hold 5 such characters (5 * 20 = 100), but 6 give 120 and are refused. Empty
  // input passes.
  return control * 20 <= bytes.size();
}

bool startInputLoad(const std::string& path) {
  // The exchange tests and sets the flag in one step, so a refused call leaves the running load's
  // counters alone.
  if (loading.exchange(true)) return false;
  loadDone.store(0);
  loadTotal.store(0);
  auto* load = new InputLoad;
  load->name = path;
  load->fromFile = true;
  std::thread([load] {
    readAndParse(load);
    finishLoad(load);
  }).detach();
  return true;
}

bool startInputParse(std::string text) {
  if (loading.exchange(true)) return false;
  loadDone.store(0);
  // Pasted text is already in memory, so its size is counted once and countInput writes loadDone
  // directly.
  loadTotal.store(static_cast<int64_t>(text.size()));
  auto* load = new InputLoad;
  load->name = "pasted list";
  load->text = std::move(text);
  std::thread([load] {
    load->counted = countInput(load->text, &loadDone);
    finishLoad(load);
  }).detach();
  return true;
}

bool inputLoading() { return loading.load(); }

int inputLoadPercent() {
  const int64_t total = loadTotal.load();
  // The total stays zero until the file's size is known, and for empty input; this also avoids
  // dividing by zero.
  if (total <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(100, loadDone.load() * 100 / total));
}

std::unique_ptr<InputLoad> takeInputLoad(LPARAM lParam) {
  loading.store(false);
  return std::unique_ptr<InputLoad>(reinterpret_cast<InputLoad*>(lParam));
}
