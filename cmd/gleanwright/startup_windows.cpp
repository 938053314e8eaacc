#include "startup_windows.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "applog_windows.h"
#include "apperr/codes.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/utf16.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <dbghelp.h>
#include <tlhelp32.h>
#else
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#endif

namespace gleanwright {

std::atomic<int64_t> lastBeat{0};
std::atomic<int32_t> modalDepth{0};

namespace {

constexpr uint64_t kRotateBytes = 1024 * 1024;

// The trace and stage state is never destroyed: the watchdog thread is never joined
// and may still write while the process runs its exit handlers.
struct Trace {
  std::mutex mu;  // traceMu: held for the whole of each trace write
  std::string path;
};
Trace& trace() {
  static Trace* t = new Trace;
  return *t;
}

struct Stage {
  std::mutex mu;
  std::string name = "init";
};
Stage& stageState() {
  static Stage* s = new Stage;
  return *s;
}

// The thread that started the watchdog, which is the UI thread; the dump marks it.
std::atomic<uint32_t> uiThreadId{0};

int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint32_t currentThreadId() {
#ifdef _WIN32
  return GetCurrentThreadId();
#else
  return static_cast<uint32_t>(gettid());
#endif
}

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(n);
  return out;
}

#ifdef _WIN32

constexpr int kMaxFrames = 48;
// Symbol lookups of one dump stop after this; later frames show module and offset.
constexpr std::chrono::milliseconds kSymbolBudget{2000};

// Wine's dbghelp can fault while it reads a module's symbols, and a stack walk can
// meet a frame it cannot unwind. Either must cost the dump a frame, never the
// process: a vectored handler sends a fault on the guarded thread back to the
// context captured just before the guarded call.
struct FaultGuard {
  std::atomic<DWORD> thread{0};  // the thread inside a guarded call; 0 for none
  CONTEXT resume;
  volatile bool faulted = false;
};
FaultGuard& faultGuard() {
  static FaultGuard* g = new FaultGuard;
  return *g;
}

bool isFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_STACK_OVERFLOW:
      return true;
    default:
      return false;
  }
}

LONG CALLBACK onGuardedFault(EXCEPTION_POINTERS* info) {
  FaultGuard& g = faultGuard();
  if (g.thread.load() != GetCurrentThreadId() || !isFault(info->ExceptionRecord->ExceptionCode)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  g.thread.store(0);
  g.faulted = true;
  *info->ContextRecord = g.resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Runs fn on this thread; returns false when it faulted. Only one thread (the
// watchdog's) guards at a time. noinline and volatile: the captured context is
// resumed after a fault, so nothing the call changed may be kept in a register.
__attribute__((noinline)) bool guarded(void (*fn)(void*), void* arg) {
  static const PVOID handler = AddVectoredExceptionHandler(1, onGuardedFault);
  if (handler == nullptr) return false;
  FaultGuard& g = faultGuard();
  g.faulted = false;
  RtlCaptureContext(&g.resume);
  if (g.faulted) return false;  // back here from the handler
  g.thread.store(GetCurrentThreadId());
  fn(arg);
  g.thread.store(0);
  return !g.faulted;
}

// Once a lookup has faulted, dbghelp may hold its lock or half-built tables: no
// symbol is asked for again in this process.
std::atomic<bool> symbolsBroken{false};

// Return addresses of the stack that ctx describes, walked with the unwind tables of
// the x64 modules. Runs while the walked thread is suspended, perhaps holding the heap
// lock, so it must not allocate.
int walkStackUnguarded(CONTEXT ctx, DWORD64* frames, int max) {
  int n = 0;
  while (n < max && ctx.Rip != 0) {
    frames[n++] = ctx.Rip;
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &imageBase, nullptr);
    if (fn != nullptr) {
      PVOID handlerData = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, ctx.Rip, fn, &ctx, &handlerData, &establisher, nullptr);
    } else {
      // A leaf function keeps its return address at the top of the stack. Read it
      // without trusting Rsp: a fault here would take the whole program down.
      DWORD64 ret = 0;
      SIZE_T got = 0;
      if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(ctx.Rsp), &ret, sizeof ret, &got) ||
          got != sizeof ret) {
        break;
      }
      ctx.Rip = ret;
      ctx.Rsp += sizeof ret;
    }
  }
  return n;
}

// The walk above; a fault ends it with the frames found so far.
int walkStack(const CONTEXT& ctx, DWORD64* frames, int max) {
  struct Walk {
    const CONTEXT* ctx;
    DWORD64* frames;
    int max;
    volatile int n = 0;
  } w{&ctx, frames, max, 0};
  guarded(
      [](void* p) {
        auto* w = static_cast<Walk*>(p);
        // A fault half-way leaves the count at 0: frames of a broken walk are not trusted.
        w->n = walkStackUnguarded(*w->ctx, w->frames, w->max);
      },
      &w);
  return w.n;
}

// "module+0xoffset symbol+0xdisp" for one code address; whatever part can be had.
std::string describeAddress(DWORD64 addr, bool returnAddress, bool withSymbol) {
  // A return address points after the call; look up the call itself.
  DWORD64 lookup = returnAddress ? addr - 1 : addr;
  char buf[160];
  std::string out;
  HMODULE mod = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(lookup), &mod)) {
    wchar_t path[MAX_PATH];
    DWORD len = GetModuleFileNameW(mod, path, MAX_PATH);
    if (len > 0 && len < MAX_PATH) {
      const wchar_t* base = path;
      for (const wchar_t* p = path; *p; ++p) {
        if (*p == L'\\' || *p == L'/') base = p + 1;
      }
      std::snprintf(buf, sizeof buf, "+0x%llx",
                    static_cast<unsigned long long>(addr - reinterpret_cast<DWORD64>(mod)));
      out = platform::Narrow(base) + buf;
    }
  }
  if (withSymbol && !symbolsBroken.load()) {
    struct Lookup {
      DWORD64 addr;
      BOOL found = FALSE;
      alignas(SYMBOL_INFO) char symBuf[sizeof(SYMBOL_INFO) + 256];
    } q{lookup, FALSE, {}};
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(q.symBuf);
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    sym->MaxNameLen = 255;
    const bool ok = guarded(
        [](void* p) {
          auto* l = static_cast<Lookup*>(p);
          DWORD64 disp = 0;
          l->found = SymFromAddr(GetCurrentProcess(), l->addr, &disp, reinterpret_cast<SYMBOL_INFO*>(l->symBuf));
        },
        &q);
    if (!ok) {
      symbolsBroken.store(true);
    } else if (q.found) {
      std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(addr - sym->Address));
      if (!out.empty()) out += ' ';
      out += std::string(sym->Name, strnlen(sym->Name, sym->MaxNameLen)) + buf;
    }
  }
  return out.empty() ? "?" : out;
}

void appendThread(std::string& out, DWORD tid, const DWORD64* frames, int n, size_t limit,
                  std::chrono::steady_clock::time_point symbolsUntil) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "thread %lu", static_cast<unsigned long>(tid));
  out += buf;
  if (tid == GetCurrentThreadId()) out += " (watchdog)";
  if (tid == uiThreadId.load()) out += " (ui)";
  out += '\n';
  if (n == 0) out += "  (no frames)\n";
  for (int i = 0; i < n && out.size() < limit; ++i) {
    std::snprintf(buf, sizeof buf, "  #%d 0x%016llx ", i, static_cast<unsigned long long>(frames[i]));
    out += buf + describeAddress(frames[i], i > 0, std::chrono::steady_clock::now() < symbolsUntil) + '\n';
  }
}

#endif  // _WIN32

}  // namespace

void beat() { lastBeat.exchange(wallClockNs()); }

void initStartupLog(const std::string& exeDir, const std::string& dataDir) {
  std::string chosen;
  for (const std::string& base : {exeDir, dataDir}) {
    // An unknown executable folder gives "logs" in the working folder, where the
    // application log and the error log go then too.
    std::string folder = platform::JoinPath(base, "logs");
    if (!platform::MakeDirs(folder).empty()) continue;
    std::string path = platform::JoinPath(folder, "startup.log");
    rotateLogFile(path, kRotateBytes);
    if (!platform::AppendFile(path, {})) continue;
    chosen = path;
    break;
  }
  std::lock_guard<std::mutex> lock(trace().mu);
  trace().path = chosen;
}

void slog(const char* format, ...) {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.path.empty()) return;
  va_list ap;
  va_start(ap, format);
  std::string message = vformat(format, ap);
  va_end(ap);
  std::string line = platform::LocalTimestamp(true) + " pid=" + std::to_string(platform::ProcessId()) + " " +
                     apperr::Mask(message) + "\n";
  platform::AppendFile(t.path, line);
}

namespace {

// Appends text and a line feed to the trace as they are, masked, without a time
// stamp: the stack dump that continues the stall line.
void traceContinuation(const std::string& text) {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  if (t.path.empty()) return;
  platform::AppendFile(t.path, apperr::Mask(text) + "\n");
}

}  // namespace

void stage(std::string_view name) {
  {
    std::lock_guard<std::mutex> lock(stageState().mu);
    stageState().name = name;
  }
  beat();
  std::string copy(name);
  slog("stage=%s tid=%lu", copy.c_str(), static_cast<unsigned long>(currentThreadId()));
}

std::string currentStage() {
  std::lock_guard<std::mutex> lock(stageState().mu);
  return stageState().name;
}

std::string formatStallAge(std::chrono::nanoseconds age) {
  int64_t ns = age.count() < 0 ? 0 : age.count();
  int64_t total = (ns + 500'000'000) / 1'000'000'000;
  int64_t h = total / 3600;
  int64_t m = total % 3600 / 60;
  int64_t s = total % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

std::string dumpAllThreadStacks(size_t limit) {
  std::string out;
#ifdef _WIN32
  static const bool symbols = [] {
    BOOL ok = FALSE;
    const bool ran = guarded(
        [](void* p) {
          SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS);
          *static_cast<BOOL*>(p) = SymInitialize(GetCurrentProcess(), nullptr, TRUE);
        },
        &ok);
    return ran && ok != FALSE;
  }();
  // Without symbols the frames still show module and offset.
  if (!symbols) symbolsBroken.store(true);
  const auto symbolsUntil = std::chrono::steady_clock::now() + kSymbolBudget;

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return "thread snapshot failed\n";
  const DWORD pid = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok && out.size() < limit; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != pid) continue;
    DWORD64 frames[kMaxFrames];
    int n = 0;
    if (te.th32ThreadID == self) {
      CONTEXT ctx{};
      RtlCaptureContext(&ctx);
      n = walkStack(ctx, frames, kMaxFrames);
    } else {
      HANDLE th = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                             te.th32ThreadID);
      if (th == nullptr) continue;  // the thread ended since the snapshot
      if (SuspendThread(th) != static_cast<DWORD>(-1)) {
        CONTEXT ctx{};
        ctx.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(th, &ctx)) n = walkStack(ctx, frames, kMaxFrames);
        ResumeThread(th);
      }
      CloseHandle(th);
    }
    appendThread(out, te.th32ThreadID, frames, n, limit, symbolsUntil);
  }
  CloseHandle(snap);
#else
  // The frames of other threads cannot be had without a debugger here; the ids still
  // tell how many threads there were.
  std::vector<std::string> tids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    tids.push_back(entry.path().filename().string());
  }
  std::sort(tids.begin(), tids.end());
  for (const std::string& tid : tids) {
    out += "thread " + tid;
    if (tid == std::to_string(currentThreadId())) out += " (watchdog)";
    if (tid == std::to_string(uiThreadId.load())) out += " (ui)";
    out += "\n";
  }
#endif
  if (out.size() > limit) out.resize(limit);
  return out;
}

Watchdog::Watchdog(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = wallClockNs;
  if (!options_.dumpStacks) options_.dumpStacks = dumpAllThreadStacks;
}

void Watchdog::check() {
  int64_t now = options_.now();
  if (modalDepth.load() > 0) {
    lastBeat.exchange(now);
    return;
  }
  int64_t age = now - lastBeat.load();
  bool stale = age > options_.stallAfter.count();
  if (!stale && stalled_) {
    slog("WATCHDOG ui-thread recovered at stage=%s", currentStage().c_str());
  }
  if (stale && !stalled_) {
    // The stall line and the report go first: the dump is the one step that could
    // still fail, and a stall must be on record whatever it does.
    std::string at = currentStage();
    slog("WATCHDOG ui-thread not pumping for %s at stage=%s; stacks:",
         formatStallAge(std::chrono::nanoseconds(age)).c_str(), at.c_str());
    apperr::Report(apperr::kWatchdogStall, "ui watchdog stall at stage " + at, "watchdog");
    std::string dump = options_.dumpStacks(options_.dumpLimit);
    if (dump.size() > options_.dumpLimit) dump.resize(options_.dumpLimit);
    if (!dump.empty() && dump.back() == '\n') dump.pop_back();  // the continuation ends the line
    traceContinuation(dump);
  }
  stalled_ = stale;
}

void Watchdog::run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(mu);
      wake.wait_for(lock, stop, options_.period, [] { return false; });
    }
    if (stop.stop_requested()) break;
    check();
  }
}

void startWatchdog() {
  uiThreadId.store(currentThreadId());
  beat();
  // Never stopped: it ends with the process.
  std::thread([] { Watchdog(Watchdog::Options{}).run(std::stop_token{}); }).detach();
}

}  // namespace gleanwright
