// Drives the real main window inside this process through its own messages:
// commands, the timer and the list views' notifications. Runs go through the
// real engine, whose client sends every connection to a small HTTP server on
// loopback, so no request leaves the machine.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applog_windows.h"
#include "apperr/codes.h"
#include "appsettings_windows.h"
#include "clipboard_test_util.h"
#include "clipboard_windows.h"
#include "enricher/crawl/crawler.h"
#include "enricher/crawl/engine.h"
#include "enricher/run/journal_format.h"
#include "enricher/run/run_folder.h"
#include "input_load.h"
#include "enricher/model/settings.h"
#include "main_windows.h"
#include "page_home.h"
#include "page_misc.h"
#include "page_results.h"
#include "pages.h"
#include "runstate_windows.h"
#include "ui_controls.h"
#include "ui_theme.h"

namespace fs = std::filesystem;
using namespace gleanwright;  // the application log

namespace {

// --- A loopback web server for every host --------------------------------------

// What the server answers for one host.
struct sitePage {
  std::string body;  // the home page; every other path is 404
  int delayMs = 0;   // wait before answering (cut short when the server stops)
  bool drop = false; // close the connection without an answer
};

// Serves plain HTTP for the hosts it is given, told apart by the Host header.
// A TLS handshake (the crawl's HTTPS attempt) gets a plain-text answer, which
// fails it at once, so every domain falls back to plain HTTP.
class LoopbackWeb {
 public:
  LoopbackWeb() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 64);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackWeb() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    closesocket(listener_);
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    WSACleanup();
  }

  int port() const { return port_; }

  void setSite(const std::string& host, sitePage page) {
    std::lock_guard<std::mutex> lock(mu_);
    sites_[host] = std::move(page);
  }

 private:
  void acceptLoop() {
    for (;;) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        closesocket(c);
        return;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  static std::string hostOf(const std::string& head) {
    size_t at = head.find("\r\nHost: ");
    if (at == std::string::npos) return "";
    std::string rest = head.substr(at + 8);
    return rest.substr(0, rest.find_first_of(":\r"));
  }

  void serve(SOCKET c) {
    DWORD recvTimeoutMs = 10000;
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&recvTimeoutMs), sizeof recvTimeoutMs);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, n);
      if (static_cast<unsigned char>(head[0]) == 0x16) break;  // a TLS ClientHello
    }
    std::istringstream first(head.substr(0, head.find("\r\n")));
    std::string method, target;
    first >> method >> target;
    std::string reply;
    if (!head.empty() && static_cast<unsigned char>(head[0]) == 0x16) {
      reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (!method.empty()) {
      sitePage page;
      bool known;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = sites_.find(hostOf(head));
        known = it != sites_.end();
        if (known) page = it->second;
      }
      if (known && page.drop) {
        closesocket(c);
        return;
      }
      if (known && page.delayMs > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(page.delayMs), [this] { return stopping_; });
      }
      if (known && target == "/") {
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.body.size()) + "\r\nConnection: close\r\n\r\n" + page.body;
      } else {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
    }
    send(c, reply.data(), static_cast<int>(reply.size()), 0);
    shutdown(c, SD_SEND);
    closesocket(c);
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, sitePage> sites_;
  std::vector<std::thread> conns_;
};

std::string sitePageBody(const std::string& company, const std::vector<std::string>& emails) {
  std::string body = "<!doctype html><html lang=\"en\"><head><title>" + company +
                     "</title></head><body><h1>" + company + "</h1>";
  for (const auto& e : emails) body += "<p><a href=\"mailto:" + e + "\">" + e + "</a></p>";
  return body + "</body></html>";
}

// --- Dialogs -------------------------------------------------------------------

// Answers every dialog that the UI thread opens: a message box with OK,
// keeping its text; an open-file dialog with the path it was given. A dialog
// runs its own modal loop inside the command that opened it, so the answer
// has to come from another thread.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(DWORD uiThread) : uiThread_(uiThread), worker_([this] { loop(); }) {}
  ~DialogAnswerer() {
    stop_ = true;
    worker_.join();
  }

  // The texts of the message boxes answered since the last call.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(texts_, {});
  }

  // The button that answers the next message boxes (IDOK at first).
  void answerWith(int button) { button_ = button; }

  // The file name typed into the next open-file dialog.
  void answerFileDialogWith(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    filePath_ = path;
  }

 private:
  static BOOL CALLBACK findStaticText(HWND child, LPARAM out) {
    wchar_t cls[32] = {};
    GetClassNameW(child, cls, 32);
    if (lstrcmpiW(cls, L"Static") != 0) return TRUE;
    wchar_t text[1024] = {};
    GetWindowTextW(child, text, 1024);
    if (text[0] == 0) return TRUE;
    *reinterpret_cast<std::string*>(out) = fromWide(text);
    return FALSE;
  }

  static BOOL CALLBACK collectDialogs(HWND w, LPARAM out) {
    wchar_t cls[32] = {};
    GetClassNameW(w, cls, 32);
    if (lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(w)) reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
    return TRUE;
  }

  // The file name box of an open-file dialog (either dialog style), or null.
  static HWND fileNameBox(HWND dlg) {
    constexpr int kExplorerName = 0x47C, kOldName = 0x480;
    if (HWND h = GetDlgItem(dlg, kExplorerName)) return h;
    return GetDlgItem(dlg, kOldName);
  }

  void loop() {
    while (!stop_) {
      std::vector<HWND> dialogs;
      EnumThreadWindows(uiThread_, collectDialogs, reinterpret_cast<LPARAM>(&dialogs));
      for (HWND dlg : dialogs) {
        if (HWND name = fileNameBox(dlg)) {
          std::string path;
          {
            std::lock_guard<std::mutex> lock(mu_);
            path = filePath_;
          }
          SetWindowTextW(name, u16(path));
          PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
          for (int i = 0; i < 500 && IsWindow(dlg) && IsWindowVisible(dlg); i++) Sleep(10);
          continue;
        }
        std::string text;
        EnumChildWindows(dlg, findStaticText, reinterpret_cast<LPARAM>(&text));
        {
          std::lock_guard<std::mutex> lock(mu_);
          texts_.push_back(text);
        }
        PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(button_.load(), BN_CLICKED), 0);
        for (int i = 0; i < 200 && IsWindow(dlg) && IsWindowVisible(dlg); i++) Sleep(10);
      }
      Sleep(20);
    }
  }

  DWORD uiThread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> button_{IDOK};
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::string filePath_;
  std::thread worker_;
};

// --- Driving the window --------------------------------------------------------

// Dispatches this thread's messages until done() holds or the time is up.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    Sleep(5);
  }
}

void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

HWND ctrl(int id) { return GetDlgItem(mainHwnd, id); }

void command(int id, int code = BN_CLICKED) {
  SendMessageW(mainHwnd, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(ctrl(id)));
}

bool enabled(int id) { return IsWindowEnabled(ctrl(id)) != FALSE; }

std::string textOf(HWND h) { return captionText(h); }

// The visible static text of the main window that starts with one of the
// prefixes (the status and count lines have no id of their own).
std::string staticText(const std::vector<std::string>& prefixes, const std::string& suffix = "") {
  for (HWND c = GetWindow(mainHwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[32] = {};
    GetClassNameW(c, cls, 32);
    if (lstrcmpiW(cls, L"Static") != 0) continue;
    std::string t = getText(c);
    for (const auto& p : prefixes) {
      if (t.rfind(p, 0) == 0 && (suffix.empty() || (t.size() >= suffix.size() &&
                                                    t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0)))
        return t;
    }
  }
  return "";
}

std::string statusLine() {
  return staticText({"Ready.", "Done: ", "Running: ", "Paused: "});
}

std::string countLine() { return staticText({""}, " domains"); }

int listRows(int id) { return static_cast<int>(SendMessageW(ctrl(id), LVM_GETITEMCOUNT, 0, 0)); }

std::string listCell(int id, int row, int col) {
  wchar_t buf[1024] = {};
  LVITEMW item{};
  item.iSubItem = col;
  item.pszText = buf;
  item.cchTextMax = 1024;
  SendMessageW(ctrl(id), LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
  return fromWide(buf);
}

void selectListRow(int id, int row) {
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(ctrl(id), LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&item));
}

bool isRunning() { return snapshotRun().running; }

std::string currentRunDir() { return snapshotRun().dir; }

int logCount(const std::string& needle) {
  int n = 0;
  for (const auto& l : logLines()) n += l.find(needle) != std::string::npos;
  return n;
}

bool logHas(const std::string& needle) { return logCount(needle) > 0; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void setEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

// --- The one window of the suite ------------------------------------------------

struct suiteWorld {
  fs::path tmp;
  std::unique_ptr<LoopbackWeb> web;
  std::unique_ptr<DialogAnswerer> dialogs;
};
suiteWorld* world = nullptr;

class PagesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new suiteWorld;
    wchar_t tmpBuf[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, tmpBuf);
    world->tmp = fs::path(tmpBuf) / ("gleanwright-pages-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(world->tmp / "data");
    setEnv("GLEANWRIGHT_DATA_DIR", (world->tmp / "data").string());

    world->web = std::make_unique<LoopbackWeb>();
    // No proxy may carry the test's requests off the machine.
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) setEnv(v, "");
    setEnv("NO_PROXY", "*");
    homeRunOptionsHook = [](enricher::RunOptions& o) {
      // The alias lookup would ask the system's resolver, which is not loopback.
      o.SkipCNAME = true;
      enricher::HTTPClientOptions client;
      client.timeout = std::chrono::seconds(20);
      client.connectTo = {"::127.0.0.1:" + std::to_string(world->web->port())};
      o.Client = enricher::NewHTTPClient(client);
    };

    findExeDir();
    initCommonControls();
    initDPI();
    initFont();
    appSettings = enricher::LoadSettings(enricher::DataDir(), defaultResultsDir);
    appSettings.OutputDir = (world->tmp / "results").string();
    applyThemeName(appSettings.Theme);
    ASSERT_NE(createMainWindow(), nullptr);
    world->dialogs = std::make_unique<DialogAnswerer>(GetCurrentThreadId());
    pumpFor(200);
  }

  void TearDown() override {
    world->dialogs->answerWith(IDYES);
    if (IsWindow(mainHwnd)) SendMessageW(mainHwnd, WM_CLOSE, 0, 0);
    pumpUntil([] { return liveRunThreads.load() == 0; }, 60000);
    world->dialogs.reset();
    world->web.reset();
    // The open-file dialog made the loaded file's folder the current one, and
    // Windows keeps a process's current folder from being removed.
    std::error_code ec;
    fs::current_path(world->tmp.parent_path(), ec);
    fs::remove_all(world->tmp, ec);
    EXPECT_FALSE(fs::exists(world->tmp)) << world->tmp;
    delete world;
  }
};

const auto* const registeredEnvironment = ::testing::AddGlobalTestEnvironment(new PagesEnvironment);

void startRun(const std::string& input, int workers) {
  setText(ctrl(idHomeInput), input);
  setText(ctrl(idHomeWorkers), std::to_string(workers));
  command(idHomeStart);
}

bool waitRunEnd() { return pumpUntil([] { return !isRunning(); }, 90000); }

// --- Row actions ------------------------------------------------------------------

TEST(RowActions, ClipboardTextAndOpenAddress) {
  enricher::DomainResult r = enricher::QueuedResult("acme.test");
  r.AllEmails = {"info@acme.test", "jo@acme.test"};
  EXPECT_EQ(rowClipboardText(r), "acme.test\tinfo@acme.test, jo@acme.test\t\t\t\t");
  // An unreachable row opens its bare domain; then the final URL; the first form wins.
  EXPECT_EQ(rowOpenAddress(r), "https://acme.test");
  r.FinalURL = "https://acme.test/home";
  EXPECT_EQ(rowOpenAddress(r), "https://acme.test/home");
  r.ContactForms = {"https://acme.test/contact", "https://acme.test/quote"};
  EXPECT_EQ(rowOpenAddress(r), "https://acme.test/contact");

  // Only web addresses go to the shell.
  for (const char* ok : {"https://acme.test/", "HTTP://acme.test/x"}) EXPECT_TRUE(isWebAddress(ok)) << ok;
  for (const char* bad : {"file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe", "javascript:x", "", "http:/x"})
    EXPECT_FALSE(isWebAddress(bad)) << bad;
}

// --- The window, in the order of a user's session ----------------------------------

TEST(Pages, HomeStartsIdle) {
  EXPECT_TRUE(enabled(idHomeStart));
  EXPECT_TRUE(enabled(idHomeLoadFile));
  EXPECT_TRUE(enabled(idHomeClearInput));
  EXPECT_FALSE(enabled(idHomePause));
  EXPECT_FALSE(enabled(idHomeStop));
  EXPECT_FALSE(enabled(idHomeRetry));
  EXPECT_EQ(textOf(ctrl(idHomePause)), "Pause");
  EXPECT_EQ(statusLine(), "Ready. Enter domains and click Start Enrich.");
  EXPECT_EQ(listRows(idHomeList), 0);
  EXPECT_EQ(textOf(ctrl(idHomeWorkers)), std::to_string(appSettings.Workers));

  // Pause and Stop do nothing before any run.
  command(idHomePause);
  command(idHomeStop);
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(textOf(ctrl(idHomePause)), "Pause");
  EXPECT_EQ(statusLine(), "Ready. Enter domains and click Start Enrich.");
  EXPECT_FALSE(logHas("Stop requested by user"));
  EXPECT_TRUE(world->dialogs->take().empty());
}

TEST(Pages, InputWithoutDomainsOrRunFolderIsRefused) {
  startRun("no domains here, just words; localhost 10.0.0.1", 2);
  EXPECT_EQ(world->dialogs->take(),
            std::vector<std::string>{"GW-E301: No valid domains or URLs were found in the input."});
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(currentRunDir(), "");
  EXPECT_TRUE(enabled(idHomeStart));
  EXPECT_FALSE(enabled(idHomeRetry));
  EXPECT_EQ(listRows(idHomeList), 0);

  // An output folder that cannot be made: refused the same way.
  const std::string outputDir = appSettings.OutputDir;
  const fs::path blocker = world->tmp / "results-blocker";
  std::ofstream(blocker) << "x";
  appSettings.OutputDir = (blocker / "out").string();
  startRun("alpha.test", 2);
  appSettings.OutputDir = outputDir;
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{apperr::UserText("GW-E103")});
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(currentRunDir(), "");
  EXPECT_TRUE(enabled(idHomeStart));
  EXPECT_FALSE(enabled(idHomeRetry));
  EXPECT_EQ(listRows(idHomeList), 0);
  EXPECT_EQ(statusLine(), "Ready. Enter domains and click Start Enrich.");
}

// Load File... reads and parses on a thread of its own; the command returns at once.
void loadFile(const fs::path& p) {
  world->dialogs->answerFileDialogWith(p.string());
  command(idHomeLoadFile);
  ASSERT_TRUE(pumpUntil([] { return !inputLoading(); }, 60000));
  pumpFor(50);
}

TEST(Pages, LoadFileFillsTheInputOrReportsE302) {
  const fs::path list = world->tmp / "domains.txt";
  const std::string content = "alpha.test\r\nbeta.test, caf\xC3\xA9\r\nnot a domain\r\nalpha.test\r\n";
  std::ofstream(list, std::ios::binary) << content;
  loadFile(list);
  EXPECT_EQ(textOf(ctrl(idHomeInput)), content);
  EXPECT_TRUE(logHas("Loaded input file"));
  EXPECT_TRUE(logHas("Input file domains.txt: 2 domains, 1 line skipped as not a domain, 1 duplicate; read from \xE2\x80\xA6"));
  EXPECT_EQ(staticText({"Loaded "}), "Loaded domains.txt: 2 domains, 1 line skipped as not a domain, 1 duplicate.");
  EXPECT_TRUE(world->dialogs->take().empty());

  // A file that another handle holds without sharing cannot be read.
  HANDLE locked = CreateFileW(list.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  loadFile(list);
  CloseHandle(locked);
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"GW-E302: Could not read the selected input file."});
  EXPECT_EQ(textOf(ctrl(idHomeInput)), content);

  // A file far larger than any domain list is refused before it is read
  // (a sparse file, so the test writes almost nothing).
  const fs::path huge = world->tmp / "huge.txt";
  std::ofstream(huge, std::ios::binary) << "alpha.test\r\n";
  fs::resize_file(huge, (256u << 20) + 1);
  loadFile(huge);
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"GW-E302: Could not read the selected input file."});
  EXPECT_EQ(textOf(ctrl(idHomeInput)), content);
  fs::remove(huge);

  // A file that is not text is refused with a word, and the box keeps its list.
  const int loadsBefore = logCount("Loaded input file");
  const fs::path binary = world->tmp / "picture.csv";
  std::ofstream(binary, std::ios::binary) << std::string("alpha.test\0beta.test\x01\x02", 22);
  loadFile(binary);
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{
                                        "picture.csv is not a text file, so it was not loaded. The input box keeps "
                                        "its list."});
  EXPECT_EQ(textOf(ctrl(idHomeInput)), content);
  EXPECT_EQ(logCount("Loaded input file"), loadsBefore);
  EXPECT_EQ(staticText({"Not loaded: "}), "Not loaded: picture.csv is not a text file.");

  // A list too large for the box is held as it was read, the box names it,
  // and Start Enrich runs it; Clear Input lets it go.
  const fs::path big = world->tmp / "big.txt";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 200000; ++i) out << "big-" << i << ".test\r\n";
    out << "# a comment, not a domain\r\n";
  }
  loadFile(big);
  const std::string named = textOf(ctrl(idHomeInput));
  EXPECT_EQ(named, "[File " + big.string() +
                       ": 200000 domains, 1 line skipped as not a domain, 0 duplicates. Too large to show here; "
                       "Start Enrich runs it, Clear Input lets it go.]");
  command(idHomeClearInput);
  EXPECT_EQ(textOf(ctrl(idHomeInput)), "");

  // A line too long for the box to wrap quickly is held the same way.
  const fs::path wide = world->tmp / "wide.csv";
  std::ofstream(wide, std::ios::binary) << "held1.test," + std::string(2500, ' ') + "held2.test\r\nnope\r\n";
  loadFile(wide);
  EXPECT_EQ(textOf(ctrl(idHomeInput)).rfind("[File " + wide.string() + ": 2 domains, 1 line skipped", 0), 0u);
  setText(ctrl(idHomeWorkers), "2");
  command(idHomeStart);
  ASSERT_TRUE(waitRunEnd());
  ASSERT_EQ(listRows(idHomeList), 2);
  EXPECT_EQ(listCell(idHomeList, 1, 0), "held2.test");
  EXPECT_TRUE(logHas("Skipped 1 line that holds no domain"));
  EXPECT_TRUE(logHas("Run folder: " + fs::u8path(currentRunDir()).filename().string() + " in "));
  EXPECT_TRUE(logHas("Run summary: 2 domains, "));
  EXPECT_NE(statusLine().find(" | Skipped: 1 not a domain"), std::string::npos) << statusLine();
  command(idHomeClearInput);
  world->dialogs->take();
}

// countInput splits as ParseInput does and counts the lines that gave nothing.
TEST(Pages, InputCountsSkippedLinesAndDuplicates) {
  struct Case {
    std::string text;
    size_t domains;
    int duplicates, skipped;
  } cases[] = {
      {"", 0, 0, 0},
      {"\r\n\r\n  \r\n", 0, 0, 0},
      {"a.test\r\nb.test\r\n", 2, 0, 0},
      {"\xEF\xBB\xBF" "a.test\nA.TEST\nwww.a.test\n", 1, 2, 0},
      {"one\ntwo words\na.test, b.test\nhttps://c.test/x ops@d.test\n7\nlocalhost\n10.0.0.1\nfoo bar\nb.test", 4, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CountedInput got = countInput(c.text);
    const enricher::ParsedInput want = enricher::ParseInput(c.text);
    EXPECT_EQ(got.parsed.domains, want.domains);
    EXPECT_EQ(got.parsed.duplicates, want.duplicates);
    EXPECT_EQ(got.parsed.domains.size(), c.domains);
    EXPECT_EQ(got.parsed.duplicates, c.duplicates);
    EXPECT_EQ(got.skippedLines, c.skipped);
  }
  EXPECT_TRUE(looksLikeText("plain\ttext\r\n\f"));
  EXPECT_FALSE(looksLikeText(std::string("a\0b", 3)));
  EXPECT_FALSE(looksLikeText("\x01\x02\x03 abc"));
}

TEST(Pages, InputTakesAPasteOfThousandsOfDomains) {
  std::string list;
  for (int i = 0; list.size() < 100000; i++) list += "domain-" + std::to_string(i) + ".test\r\n";
  ASSERT_TRUE(copyToClipboard(list));
  HWND input = ctrl(idHomeInput);
  setText(input, "");
  SendMessageW(input, WM_PASTE, 0, 0);
  EXPECT_EQ(textOf(input).size(), list.size());
  setText(input, "");
}

TEST(Pages, RunFillsLiveListStatusAndExports) {
  world->web->setSite("alpha.test", {sitePageBody("Alpha", {"info@alpha.test", "jane@alpha.test"})});
  world->web->setSite("beta.test", {sitePageBody("Beta", {"sales@beta.test", "sam@beta.test"})});
  world->web->setSite("down.test", {"", 0, true});

  startRun("alpha.test\nhttps://beta.test/about?x=1\ndown.test\nwww.ALPHA.test", 2);
  EXPECT_TRUE(isRunning());
  EXPECT_FALSE(enabled(idHomeStart));
  EXPECT_FALSE(enabled(idHomeLoadFile));
  EXPECT_FALSE(enabled(idHomeClearInput));
  EXPECT_TRUE(enabled(idHomePause));
  EXPECT_TRUE(enabled(idHomeStop));
  EXPECT_FALSE(enabled(idHomeRetry));
  ASSERT_EQ(listRows(idHomeList), 3);
  EXPECT_EQ(listCell(idHomeList, 0, 0), "alpha.test");
  EXPECT_EQ(listCell(idHomeList, 1, 0), "beta.test");
  EXPECT_EQ(listCell(idHomeList, 2, 0), "down.test");
  EXPECT_TRUE(logHas("Starting enrich: 3 domains (1 duplicates skipped), 2 workers, max 4 pages/domain"));

  ASSERT_TRUE(waitRunEnd());
  EXPECT_TRUE(enabled(idHomeStart));
  EXPECT_FALSE(enabled(idHomePause));
  EXPECT_FALSE(enabled(idHomeStop));
  EXPECT_TRUE(enabled(idHomeRetry));
  EXPECT_EQ(statusLine(), "Done: 3/3 | OK: 2 | Emails: 4 | Phones: 0 | Forms: 0 | E-com: 0");

  EXPECT_EQ(listCell(idHomeList, 0, 1), "OK (200)");
  EXPECT_NE(listCell(idHomeList, 0, 2).find("info@alpha.test"), std::string::npos);
  EXPECT_NE(listCell(idHomeList, 0, 2).find("jane@alpha.test"), std::string::npos);
  EXPECT_EQ(listCell(idHomeList, 0, 4), "http://alpha.test/");
  EXPECT_EQ(listCell(idHomeList, 2, 1).rfind("Unreachable", 0), 0u) << listCell(idHomeList, 2, 1);
  EXPECT_EQ(listCell(idHomeList, 2, 2), "");
  EXPECT_EQ(listCell(idHomeList, 3, 0), "");  // beyond the table
  EXPECT_FALSE(getRowResult(3, false).second);
  EXPECT_FALSE(getRowResult(-1, false).second);
  EXPECT_TRUE(getRowResult(2, false).second);

  const fs::path dir = fs::u8path(currentRunDir());
  EXPECT_EQ(dir.parent_path(), world->tmp / "results");
  EXPECT_TRUE(fs::exists(dir / "enriched_master.csv"));
  EXPECT_TRUE(fs::exists(dir / "summary.txt"));
  EXPECT_TRUE(logHas("Exports saved (3 domains)"));

  // The run's parameters became the saved defaults.
  EXPECT_EQ(appSettings.Workers, 2);
  EXPECT_NE(readFile(world->tmp / "data" / "settings.json").find("\"workers\": 2"), std::string::npos);

  // Copy Selected puts the row, tab-separated, on the clipboard.
  selectListRow(idHomeList, 1);
  command(idHomeCopySelected);
  EXPECT_EQ(clipboardText(), "beta.test\t" + listCell(idHomeList, 1, 2) + "\t\t\t\t" + listCell(idHomeList, 1, 5));
}

TEST(Pages, ResultsFilterAndSearchNarrowTheRows) {
  command(idNavResults);
  EXPECT_EQ(countLine(), "3 of 3 domains");
  EXPECT_EQ(listRows(idResultsList), 3);

  struct step {
    int filter;
    std::string search;
    std::vector<std::string> domains;
  };
  const std::vector<step> steps = {
      {1, "", {"alpha.test", "beta.test"}},  // Has Email
      {1, "  BETA ", {"beta.test"}},         // search trims and ignores case
      {1, "", {"alpha.test", "beta.test"}},  // deleting the text restores the filter's rows
      {5, "", {"down.test"}},                // Unreachable
      {2, "", {}},                           // Has Phone
      {0, "sam@", {"beta.test"}},            // All, searching the e-mail addresses
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("filter " + std::to_string(s.filter) + " search '" + s.search + "'");
    SendMessageW(ctrl(idResultsFilter), CB_SETCURSEL, s.filter, 0);
    command(idResultsFilter, CBN_SELCHANGE);
    setText(ctrl(idResultsSearch), s.search);  // the edit box reports EN_CHANGE itself
    std::vector<std::string> shown;
    for (int r = 0; r < listRows(idResultsList); r++) shown.push_back(listCell(idResultsList, r, 0));
    EXPECT_EQ(shown, s.domains);
    EXPECT_EQ(countLine(), std::to_string(s.domains.size()) + " of 3 domains");
  }

  // Copy Row maps the list row through the filter; no selection copies nothing.
  OpenClipboard(mainHwnd);
  EmptyClipboard();
  CloseClipboard();
  LVITEMW none{};
  none.stateMask = LVIS_SELECTED;
  SendMessageW(ctrl(idResultsList), LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
  command(idResultsCopyRow);
  EXPECT_EQ(clipboardText(), "");
  selectListRow(idResultsList, 0);
  command(idResultsCopyRow);
  EXPECT_EQ(clipboardText().rfind("beta.test\t", 0), 0u);
  EXPECT_EQ(listCell(idResultsList, 0, 1), "Beta");

  setText(ctrl(idResultsSearch), "");
  command(idNavHome);
}

TEST(Pages, RetryRerunsTheRowsThatAreNotOK) {
  command(idHomeRetry);
  EXPECT_TRUE(isRunning());
  EXPECT_FALSE(enabled(idHomeRetry));
  EXPECT_FALSE(enabled(idHomeStart));
  ASSERT_TRUE(waitRunEnd());
  EXPECT_TRUE(logHas("Retrying 1 unreachable domains with 2 workers"));
  EXPECT_EQ(listCell(idHomeList, 2, 1).rfind("Unreachable", 0), 0u);
  EXPECT_EQ(statusLine(), "Done: 1/1 | OK: 2 | Emails: 4 | Phones: 0 | Forms: 0 | E-com: 0");

  // The site comes back: the retry fills its row and rewrites the same folder.
  const std::string dir = currentRunDir();
  world->web->setSite("down.test", {sitePageBody("Down", {"help@down.test"})});
  command(idHomeRetry);
  ASSERT_TRUE(waitRunEnd());
  EXPECT_EQ(listCell(idHomeList, 2, 1), "OK (200)");
  // The line's counts follow the rows a retry replaces.
  EXPECT_EQ(statusLine(), "Done: 1/1 | OK: 3 | Emails: 5 | Phones: 0 | Forms: 0 | E-com: 0");
  {
    std::lock_guard<std::mutex> lock(runState.mu);
    EXPECT_TRUE(runState.tally == tallyRows(runState.results));
  }
  EXPECT_EQ(currentRunDir(), dir);
  EXPECT_NE(readFile(fs::u8path(dir) / "enriched_master.csv").find("help@down.test"), std::string::npos);

  // Every row is OK now: nothing to retry.
  command(idHomeRetry);
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"No unreachable domains to retry."});
  EXPECT_FALSE(isRunning());
}

TEST(Pages, SettingsAreClampedAndSaved) {
  command(idNavSettings);
  const std::string before = appSettings.OutputDir;
  struct field {
    int id;
    std::string typed;
  };
  struct saveCase {
    std::vector<field> typed;
    std::function<void()> check;
  };
  // Each save shows a message box, which Wine takes a while to close: few saves.
  const std::vector<saveCase> cases = {
      {{{idSettingsWorkers, "0"}, {idSettingsPages, "99"}, {idSettingsTimeout, "2"}, {idSettingsCPU, "5"}},
       [] {
         EXPECT_EQ(appSettings.Workers, 1);
         EXPECT_EQ(appSettings.MaxPages, 12);
         EXPECT_EQ(textOf(ctrl(idHomePages)), "12");
         EXPECT_EQ(textOf(ctrl(idSettingsPages)), "12");  // the page shows what was stored
         EXPECT_EQ(appSettings.TimeoutSec, 3);
         EXPECT_EQ(appSettings.CPULimitPct, 5);
       }},
      {{{idSettingsWorkers, "250000"}, {idSettingsCPU, "200"}, {idSettingsOutputDir, "   "}},
       [] {
         EXPECT_EQ(appSettings.Workers, 100000);
         EXPECT_EQ(appSettings.CPULimitPct, 95);
       }},
      {{{idSettingsWorkers, ""}}, [] { EXPECT_EQ(appSettings.Workers, 8); }},
  };
  const std::vector<std::string> messages = {
      "Settings saved. Changed to fit:\nDefault workers: 0 is below the least, 1; saved 1.\nMax pages per domain: 99 "
      "is above the most, 12; saved 12.\nHTTP timeout: 2 is below the least, 3; saved 3.",
      "Settings saved. Changed to fit:\nDefault workers: 250000 is above the most, 100000; saved 100000.\nCPU "
      "limit: 200 is above the most, 95; saved 95.\nResults output folder: empty; kept " + before + ".",
      "Settings saved. Changed to fit:\nDefault workers: empty; saved the default 8.",
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    for (const auto& f : c.typed) setText(ctrl(f.id), f.typed);
    command(idSettingsSave);
    EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{messages[i]});
    c.check();
  }
  EXPECT_EQ(appSettings.OutputDir, before);
  EXPECT_EQ(textOf(ctrl(idHomeWorkers)), "8");
  const std::string saved = readFile(world->tmp / "data" / "settings.json");
  EXPECT_NE(saved.find("\"workers\": 8,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"max_pages\": 12,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"timeout_sec\": 3,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"cpu_limit_pct\": 95,"), std::string::npos) << saved;
  EXPECT_TRUE(logHas("Settings saved"));

  // The retry box is read as it is ticked.
  SendMessageW(ctrl(idSettingsRetry), BM_CLICK, 0, 0);
  world->dialogs->take();
  EXPECT_FALSE(getCheck(ctrl(idSettingsRetry)));
  command(idSettingsSave);
  world->dialogs->take();
  EXPECT_FALSE(appSettings.RetryOn429);

  // A data folder that cannot be made: the values stay in use, the file is not written.
  const fs::path blocker = world->tmp / "not-a-folder";
  std::ofstream(blocker) << "x";
  setEnv("GLEANWRIGHT_DATA_DIR", (blocker / "data").string());
  setText(ctrl(idSettingsWorkers), "42");
  command(idSettingsSave);
  setEnv("GLEANWRIGHT_DATA_DIR", (world->tmp / "data").string());
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"Could not save settings."});
  EXPECT_EQ(appSettings.Workers, 42);
  EXPECT_EQ(textOf(ctrl(idHomeWorkers)), "42");
  EXPECT_NE(readFile(world->tmp / "data" / "settings.json").find("\"workers\": 8,"), std::string::npos);
  command(idNavHome);
}

TEST(Pages, LogsPageFollowsTheLog) {
  command(idNavLogs);
  HWND view = ctrl(idLogsEdit);
  EXPECT_NE(textOf(view).find("Settings saved"), std::string::npos);
  appLog("INFO", "a line for the log view");
  EXPECT_TRUE(pumpUntil([&] { return textOf(view).find("a line for the log view") != std::string::npos; }, 2000));

  command(idLogsCopy);
  std::string joined;
  for (const auto& l : logLines()) joined += (joined.empty() ? "" : "\r\n") + l;
  EXPECT_EQ(clipboardText(), joined);
  command(idNavHome);
}

// A journal as a run that stopped early leaves it: the header and the rows given.
std::string journalOf(const std::vector<std::string>& domains,
                      const std::vector<std::pair<int, enricher::DomainResult>>& records, bool complete) {
  enricher::JournalHeader h;
  h.Version = kAppVersion;
  h.Domains = domains;
  h.Pages = 4;
  h.TimeoutMs = 20000;
  std::string text = enricher::JournalHeaderLine(h);
  for (const auto& [row, r] : records) text += enricher::JournalRecordLine(row, r);
  if (complete) text += enricher::JournalCompleteLine(static_cast<int64_t>(domains.size()),
                                                      static_cast<int64_t>(domains.size()));
  return text;
}

TEST(Pages, AnUnfinishedRunIsOfferedAndResumedOrLeftAlone) {
  world->web->setSite("gone.test", {sitePageBody("Gone", {"info@gone.test"})});
  world->web->setSite("left1.test", {sitePageBody("Left One", {"info@left1.test"})});
  world->web->setSite("left2.test", {sitePageBody("Left Two", {"info@left2.test"})});
  const std::vector<std::string> domains = {"gone.test", "left1.test", "left2.test"};
  // Finished before the crash: kept as it is, although the site answers now.
  const enricher::DomainResult gone = enricher::UnreachableResult("gone.test", "Unreachable (DNS)", 5);
  const fs::path out = world->tmp / "unfinished";
  struct runFolder {
    const char* name;
    std::string journal;
  } runs[] = {
      {"run-20261201-101500-p11-1-aaaa", journalOf(domains, {{0, gone}}, false)},
      {"run-20261224-081500-p22-1-bbbb", journalOf(domains, {{0, gone}}, false)},
      {"run-20261225-090000-p33-1-cccc", journalOf(domains, {{0, gone}, {1, gone}, {2, gone}}, true)},
  };
  for (const auto& r : runs) {
    fs::create_directories(out / r.name);
    std::ofstream(out / r.name / "journal.jsonl", std::ios::binary) << r.journal;
  }
  const std::string savedOut = appSettings.OutputDir;
  appSettings.OutputDir = out.string();
  world->dialogs->take();

  // Yes: the newest run without a completion mark goes on in the Home list.
  auto question = [&](const char* name, const char* when) {
    return "An unfinished run from " + std::string(when) + " (1 of 3 domains) was found in " +
           (out / name).string() +
           ". Resume it?\n\nIf you answer No, you are not asked again; Open Run... on the Results page can "
           "still resume it.";
  };
  world->dialogs->answerWith(IDYES);
  offerUnfinishedRun();
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{question(runs[1].name, "2026-12-24 08:15:00")});
  ASSERT_TRUE(waitRunEnd());
  const fs::path resumed = out / runs[1].name;
  EXPECT_EQ(fs::u8path(currentRunDir()), resumed);
  ASSERT_EQ(listRows(idHomeList), 3);
  EXPECT_EQ(listCell(idHomeList, 0, 1), "Unreachable (DNS)");
  EXPECT_EQ(listCell(idHomeList, 1, 1), "OK (200)");
  EXPECT_EQ(listCell(idHomeList, 2, 1), "OK (200)");
  EXPECT_TRUE(logHas("Resuming run: 2 of 3 domains left"));
  EXPECT_TRUE(fs::exists(resumed / "enriched_master.csv"));
  EXPECT_NE(readFile(resumed / "contacts.csv").find("left2.test,role email,info@left2.test,http://left2.test/"),
            std::string::npos);
  EXPECT_NE(readFile(resumed / "journal.jsonl").find("{\"complete\":true,\"done\":3,\"total\":3}\n"),
            std::string::npos);

  // No: the next one (now the older run) is left as it was.
  world->dialogs->answerWith(IDNO);
  offerUnfinishedRun();
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{question(runs[0].name, "2026-12-01 10:15:00")});
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(fs::u8path(currentRunDir()), resumed);
  EXPECT_EQ(readFile(out / runs[0].name / "journal.jsonl"), runs[0].journal);
  EXPECT_FALSE(fs::exists(out / runs[0].name / "enriched_master.csv"));
  EXPECT_EQ(enricher::GetResumeMark((out / runs[0].name).string()), enricher::ResumeMark::kDeclined);

  // Each case adds a newer unfinished run with its mark; the next start asks
  // about it or about nothing (an older run is never offered in its place).
  struct Case {
    const char* name;
    enricher::ResumeMark mark;
    bool asked;
  } cases[] = {
      {"run-20261226-100000-p44-1-dddd", enricher::ResumeMark::kDeclined, false},
      {"run-20261227-100000-p55-1-eeee", enricher::ResumeMark::kStopped, false},
      {"run-20261228-100000-p66-1-ffff", enricher::ResumeMark::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(out / c.name);
    std::ofstream(out / c.name / "journal.jsonl", std::ios::binary) << journalOf(domains, {{0, gone}}, false);
    EXPECT_EQ(enricher::SetResumeMark((out / c.name).string(), c.mark), "");
    world->dialogs->answerWith(IDNO);
    offerUnfinishedRun();
    EXPECT_EQ(world->dialogs->take().size(), c.asked ? 1u : 0u);
    // Asked once: No is remembered in the folder.
    offerUnfinishedRun();
    EXPECT_TRUE(world->dialogs->take().empty());
    EXPECT_FALSE(isRunning());
  }

  world->dialogs->answerWith(IDOK);
  appSettings.OutputDir = savedOut;
}

// Open Run... shows a past run from its journal; an unfinished one is offered
// for resuming first, and No shows it as it is.
TEST(Pages, OpenRunShowsAPastRunFromItsJournal) {
  const std::vector<std::string> domains = {"old1.test", "old2.test"};
  enricher::DomainResult ok = enricher::QueuedResult("old1.test");
  ok.Status = "OK";
  ok.Note = "OK";
  ok.HTTPStatus = 200;
  enricher::DomainResult ok2 = ok;
  ok2.Domain = "old2.test";
  const fs::path finished = world->tmp / "opened" / "run-20261201-101500-p11-1-aaaa";
  const fs::path unfinished = world->tmp / "opened" / "run-20261202-101500-p11-1-bbbb";
  fs::create_directories(finished);
  fs::create_directories(unfinished);
  std::ofstream(finished / "journal.jsonl", std::ios::binary) << journalOf(domains, {{0, ok}, {1, ok2}}, true);
  std::ofstream(unfinished / "journal.jsonl", std::ios::binary) << journalOf(domains, {{0, ok}}, false);
  world->dialogs->take();

  EXPECT_TRUE(openRunFolder(finished.string()));
  EXPECT_TRUE(world->dialogs->take().empty());
  EXPECT_EQ(listRows(idHomeList), 2);
  command(idNavResults);
  EXPECT_EQ(countLine(), "2 of 2 domains");
  EXPECT_EQ(listCell(idResultsList, 1, 0), "old2.test");
  EXPECT_TRUE(logHas("Opened run run-20261201-101500-p11-1-aaaa: 2 of 2 domains"));

  world->dialogs->answerWith(IDNO);
  EXPECT_TRUE(openRunFolder(unfinished.string()));
  EXPECT_EQ(world->dialogs->take(),
            std::vector<std::string>{"This run is unfinished (1 of 2 domains done). Resume it now?"});
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(listCell(idHomeList, 1, 1), "Queued");
  EXPECT_TRUE(logHas("Opened run run-20261202-101500-p11-1-bbbb: 1 of 2 domains, unfinished"));

  world->dialogs->answerWith(IDOK);
  EXPECT_FALSE(openRunFolder((world->tmp / "opened").string()));
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"This folder holds no run that can be opened."});
  command(idNavHome);
}

TEST(Pages, StopLeavesUnreachedRowsQueuedAndStillExports) {
  for (const char* host : {"stop1.test", "stop2.test", "stop3.test", "stop4.test", "stop5.test"})
    world->web->setSite(host, {sitePageBody("Stop", {}), 800});
  startRun("stop1.test stop2.test stop3.test stop4.test stop5.test", 1);
  ASSERT_TRUE(pumpUntil([] { return listCell(idHomeList, 0, 1) != "Queued"; }, 30000));
  command(idHomeStop);
  EXPECT_TRUE(logHas("Stop requested by user"));
  ASSERT_TRUE(waitRunEnd());
  // The crawl in progress at the stop may finish; nothing after it starts.
  int queued = 0;
  for (int r = 0; r < 5; r++) queued += listCell(idHomeList, r, 1) == "Queued";
  EXPECT_GE(queued, 3);
  EXPECT_TRUE(fs::exists(fs::u8path(currentRunDir()) / "enriched_master.csv"));
  EXPECT_TRUE(logHas("Exports saved (5 domains)"));
  EXPECT_EQ(statusLine().rfind("Done: ", 0), 0u) << statusLine();
  EXPECT_TRUE(enabled(idHomeRetry));
}

// A thread the run relies on fails (as an I/O thread out of memory reports it):
// the run stops as after Stop, keeps its rows and exports, and the log says why.
TEST(Pages, AFailedRunThreadStopsTheRunAndSaysWhy) {
  for (const char* host : {"fail1.test", "fail2.test", "fail3.test", "fail4.test", "fail5.test"})
    world->web->setSite(host, {sitePageBody("Fail", {}), 500});
  const auto before = homeRunOptionsHook;
  homeRunOptionsHook = [before](enricher::RunOptions& o) {
    before(o);
    auto onResult = o.OnResult;
    auto onFailure = o.OnThreadFailure;
    auto once = std::make_shared<std::atomic<bool>>(false);
    o.OnResult = [onResult, onFailure, once](int idx, const enricher::DomainResult& r) {
      onResult(idx, r);
      if (!once->exchange(true)) onFailure("an I/O thread ran out of memory", true);
    };
  };
  startRun("fail1.test fail2.test fail3.test fail4.test fail5.test", 1);
  ASSERT_TRUE(waitRunEnd());
  homeRunOptionsHook = before;
  EXPECT_TRUE(logHas("an I/O thread ran out of memory: the run was stopped"));
  int queued = 0;
  for (int r = 0; r < 5; r++) queued += listCell(idHomeList, r, 1) == "Queued";
  EXPECT_GE(queued, 3);
  EXPECT_TRUE(logHas("Exports saved (5 domains)"));
}

// From another thread, once ready() holds (or wait has passed): the label's
// text as the UI thread answers WM_GETTEXT within 5 s, into seen; answered is
// set either way.
std::thread probeLabelWhen(HWND label, bool (*ready)(), std::chrono::seconds wait, std::string& seen,
                           std::atomic<bool>& answered) {
  return std::thread([label, ready, wait, &seen, &answered] {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ready() && std::chrono::steady_clock::now() < until) Sleep(1);
    wchar_t buf[256] = {};
    DWORD_PTR got = 0;
    if (SendMessageTimeoutW(label, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_NORMAL, 5000,
                            &got) != 0) {
      seen = fromWide(buf);
    }
    answered = true;
  });
}

// A list of a million domains is made ready (its folder, the journal's header,
// the table) away from the UI thread: the window answers meanwhile, and Stop
// then ends the run as soon as it starts.
TEST(Pages, AHugeListIsMadeReadyWhileTheWindowAnswers) {
  constexpr int kDomains = 1000000;
  const fs::path big = world->tmp / "huge-list.txt";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < kDomains; ++i) out << "site-" << i << ".huge.test\r\n";
  }
  loadFile(big);
  fs::remove(big);
  setText(ctrl(idHomeWorkers), "1");
  world->dialogs->take();

  // Another thread asks the status line for its text once the run is being
  // made ready; the UI thread answers it, or the window is hung.
  HWND status = nullptr;
  for (HWND c = GetWindow(mainHwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (getText(c).rfind("Loaded huge-list.txt", 0) == 0) status = c;
  }
  ASSERT_NE(status, nullptr);
  std::atomic<bool> answered{false};
  std::string seen;
  std::thread probe = probeLabelWhen(status, runPreparing, std::chrono::seconds(60), seen, answered);
  const auto t0 = std::chrono::steady_clock::now();
  command(idHomeStart);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(isRunning());
  EXPECT_FALSE(enabled(idHomeStart));
  EXPECT_TRUE(enabled(idHomeStop));
  ASSERT_TRUE(pumpUntil([&] { return answered.load(); }, 60000));
  probe.join();
  EXPECT_EQ(seen, "Preparing the run of " + std::to_string(kDomains) + " domains...");
  ASSERT_TRUE(runPreparing());
  // Stopped, the run starts and ends at once; its exports are then written
  // while the window answers, as it did while the run was made ready.
  answered = false;
  seen.clear();
  std::thread writingProbe = probeLabelWhen(status, exportsWriting, std::chrono::seconds(120), seen, answered);
  command(idHomeStop);
  // The longest the UI thread was away handling one message, until the run has
  // started, and then until it has ended.
  auto pumpMeasured = [](const auto& going, const auto& onEach) {
    long long longest = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (going() && std::chrono::steady_clock::now() < until) {
      onEach();
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        const auto d0 = std::chrono::steady_clock::now();
        TranslateMessage(&m);
        DispatchMessageW(&m);
        longest = std::max<long long>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - d0).count());
      }
      Sleep(5);
    }
    return longest;
  };
  const long long longestPreparing = pumpMeasured([] { return runPreparing(); }, [] {});
  std::printf("Start Enrich of %d held domains: %lld ms on the UI thread, then at most %lld ms per message\n",
              kDomains, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
              longestPreparing);
  EXPECT_TRUE(logHas("Starting enrich: " + std::to_string(kDomains) + " domains (0 duplicates skipped), 1 workers"));
  // While the exports are written nothing starts, and nothing is left to stop.
  bool sawWriting = false;
  std::vector<bool> buttonsWhileWriting;
  const auto w0 = std::chrono::steady_clock::now();
  const long long longestWriting = pumpMeasured([] { return isRunning(); }, [&] {
    if (sawWriting || !exportsWriting()) return;
    sawWriting = true;
    for (int id : {idHomeStart, idHomeLoadFile, idHomeRetry, idHomePause, idHomeStop}) {
      buttonsWhileWriting.push_back(enabled(id));
    }
  });
  const auto w1 = std::chrono::steady_clock::now();
  std::printf("Stop, then the exports of %d domains: %lld ms until the run ended, at most %lld ms per message\n",
              kDomains, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(w1 - w0).count()),
              longestWriting);
  ASSERT_FALSE(isRunning());
  ASSERT_TRUE(pumpUntil([&] { return answered.load(); }, 60000));
  writingProbe.join();
  EXPECT_TRUE(sawWriting);
  EXPECT_EQ(buttonsWhileWriting, std::vector<bool>(5, false));
  EXPECT_EQ(seen, "Writing the exports of " + std::to_string(kDomains) + " domains...");
  EXPECT_FALSE(exportsWriting());
  EXPECT_EQ(listRows(idHomeList), kDomains);
  EXPECT_EQ(listCell(idHomeList, kDomains - 1, 0), "site-" + std::to_string(kDomains - 1) + ".huge.test");
  EXPECT_EQ(listCell(idHomeList, 0, 1), "Queued");
  EXPECT_EQ(statusLine(), "Done: 0/" + std::to_string(kDomains) + " | OK: 0 | Emails: 0 | Phones: 0 | Forms: 0 | E-com: 0");
  EXPECT_TRUE(enabled(idHomeStart));
  EXPECT_TRUE(enabled(idHomeRetry));
  EXPECT_FALSE(enabled(idHomeStop));
  const std::string dir = currentRunDir();
  EXPECT_EQ(enricher::GetResumeMark(dir), enricher::ResumeMark::kStopped);
  EXPECT_TRUE(world->dialogs->take().empty());
  // The exports are whole: a header and a line a domain, the last one last,
  // and no file left half written.
  {
    std::ifstream in(fs::u8path(dir) / "enriched_master.csv", std::ios::binary);
    std::string line, last;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      last.swap(line);
    }
    EXPECT_EQ(lines, kDomains + 1);
    EXPECT_EQ(last.rfind("site-" + std::to_string(kDomains - 1) + ".huge.test,", 0), 0u) << last;
  }
  EXPECT_TRUE(fs::exists(fs::u8path(dir) / "summary.txt"));
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // The log lines of the end, once, in their order.
  const std::vector<std::string> lines = logLines();
  const std::string saved = "Exports saved (" + std::to_string(kDomains) + " domains)";
  const std::string summary = "Run summary: " + std::to_string(kDomains) + " domains, 0 OK, 0 failed, " +
                              std::to_string(kDomains) + " not crawled, 0 emails, 0 phones, 0 forms";
  EXPECT_EQ(logCount(saved), 1);
  EXPECT_EQ(logCount(summary), 1);
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return lines.size();
  };
  EXPECT_EQ(at(saved) + 1, at(summary));
  command(idHomeClearInput);

  // Its journal is the newest unfinished one: stopped, it is not offered;
  // without the mark it is, with its figures.
  enricher::UnfinishedRun u;
  const auto f0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(enricher::FindRunToOffer(appSettings.OutputDir, kAppVersion, &u));
  const auto f1 = std::chrono::steady_clock::now();
  std::printf("Looking for a run to offer past a stopped run of %d domains: %lld ms\n", kDomains,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(f1 - f0).count()));
  // The search at start-up goes on a thread; the question comes when it is done.
  ASSERT_EQ(enricher::SetResumeMark(dir, enricher::ResumeMark::kNone), "");
  world->dialogs->answerWith(IDNO);
  offerUnfinishedRunLater();
  std::vector<std::string> asked;
  ASSERT_TRUE(pumpUntil(
      [&] {
        for (std::string& t : world->dialogs->take()) asked.push_back(std::move(t));
        return !asked.empty();
      },
      60000));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("(0 of " + std::to_string(kDomains) + " domains) was found in " + dir + ". Resume it?"),
            std::string::npos)
      << asked[0];
  EXPECT_EQ(enricher::GetResumeMark(dir), enricher::ResumeMark::kDeclined);
  world->dialogs->answerWith(IDOK);
}

// Run by the test below in a process of its own, since it closes the window.
TEST(Pages, DISABLED_CloseWhileAHugeRunIsMadeReady) {
  constexpr int kDomains = 1000000;
  const fs::path big = world->tmp / "huge-close.txt";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < kDomains; ++i) out << "close-" << i << ".huge.test\r\n";
  }
  loadFile(big);
  const fs::path results = world->tmp / "results";
  command(idHomeStart);
  // Once the run's folder exists, its journal is being written.
  fs::path dir;
  ASSERT_TRUE(pumpUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(results, ec)) dir = e.path();
        return !dir.empty();
      },
      60000));
  ASSERT_TRUE(runPreparing());
  world->dialogs->answerWith(IDYES);
  SendMessageW(mainHwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"A run is in progress. Stop it and close?"});
  EXPECT_FALSE(IsWindow(mainHwnd));
  EXPECT_FALSE(runPreparing());
  // The journal is whole, and the folder is not offered at the next start.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"journal.jsonl", "resume_prompt.txt"}));
  EXPECT_EQ(enricher::GetResumeMark(dir.string()), enricher::ResumeMark::kStopped);
  enricher::UnfinishedRun u;
  ASSERT_TRUE(enricher::FindUnfinishedRun(results.string(), kAppVersion, &u));
  EXPECT_EQ(u.Total, kDomains);
  EXPECT_FALSE(enricher::FindRunToOffer(results.string(), kAppVersion, &u));
}

// Runs the disabled test named in a process of its own and expects it to pass.
void runInAProcessOfItsOwn(const std::wstring& test) {
  wchar_t exe[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring cmdLine = L"\"" + std::wstring(exe) + L"\" --gtest_filter=Pages." + test +
                         L" --gtest_also_run_disabled_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmdLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_TRUE(pumpUntil([&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; }, 300000));
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
}

TEST(Pages, ClosingWhileAHugeRunIsMadeReadyKeepsItsFolderStopped) {
  runInAProcessOfItsOwn(L"DISABLED_CloseWhileAHugeRunIsMadeReady");
}

// Run by the test below in a process of its own, since it closes the window.
TEST(Pages, DISABLED_CloseWhileTheExportsOfAHugeRunAreWritten) {
  constexpr int kDomains = 1000000;
  const fs::path big = world->tmp / "huge-close-exports.txt";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < kDomains; ++i) out << "ending-" << i << ".huge.test\r\n";
  }
  loadFile(big);
  command(idHomeStart);
  ASSERT_TRUE(runPreparing());
  command(idHomeStop);
  ASSERT_TRUE(pumpUntil([] { return exportsWriting(); }, 120000));
  const std::string dir = currentRunDir();
  // Nothing is left to stop, so nothing is asked: the close waits for the
  // exports and ends the run as their message would have.
  SendMessageW(mainHwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(world->dialogs->take().empty());
  EXPECT_FALSE(IsWindow(mainHwnd));
  EXPECT_FALSE(exportsWriting());
  EXPECT_FALSE(isRunning());
  std::ifstream in(fs::u8path(dir) / "enriched_master.csv", std::ios::binary);
  std::string line, last;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    last.swap(line);
  }
  EXPECT_EQ(lines, kDomains + 1);
  EXPECT_EQ(last.rfind("ending-" + std::to_string(kDomains - 1) + ".huge.test,", 0), 0u) << last;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(logCount("Exports saved (" + std::to_string(kDomains) + " domains)"), 1);
  EXPECT_EQ(logCount("Run summary: " + std::to_string(kDomains) + " domains, "), 1);
  EXPECT_EQ(enricher::GetResumeMark(dir), enricher::ResumeMark::kStopped);
}

TEST(Pages, ClosingWhileTheExportsAreWrittenWaitsForThem) {
  runInAProcessOfItsOwn(L"DISABLED_CloseWhileTheExportsOfAHugeRunAreWritten");
}

TEST(Pages, PauseResumeAndCloseDuringAPausedRun) {
  for (const char* host : {"slow1.test", "slow2.test", "slow3.test", "slow4.test"})
    world->web->setSite(host, {sitePageBody("Slow", {}), 1500});
  startRun("slow1.test slow2.test slow3.test slow4.test", 1);
  ASSERT_TRUE(isRunning());
  const std::string dir = currentRunDir();

  command(idHomePause);
  EXPECT_EQ(textOf(ctrl(idHomePause)), "Resume");
  EXPECT_EQ(statusLine().rfind("Paused: ", 0), 0u) << statusLine();
  EXPECT_FALSE(enabled(idHomeStart));
  EXPECT_TRUE(enabled(idHomePause));
  EXPECT_TRUE(enabled(idHomeStop));
  EXPECT_FALSE(enabled(idHomeRetry));

  command(idHomePause);
  EXPECT_EQ(textOf(ctrl(idHomePause)), "Pause");
  EXPECT_EQ(statusLine().rfind("Running: ", 0), 0u) << statusLine();

  command(idHomePause);
  pumpFor(300);
  EXPECT_TRUE(isRunning());

  // Closing asks first; No leaves the run going.
  world->dialogs->take();
  world->dialogs->answerWith(IDNO);
  SendMessageW(mainHwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"A run is in progress. Stop it and close?"});
  EXPECT_TRUE(IsWindow(mainHwnd));
  EXPECT_TRUE(isRunning());
  world->dialogs->answerWith(IDYES);
  SendMessageW(mainHwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(world->dialogs->take(), std::vector<std::string>{"A run is in progress. Stop it and close?"});
  EXPECT_FALSE(IsWindow(mainHwnd));
  ASSERT_TRUE(pumpUntil([] { return liveRunThreads.load() == 0; }, 60000));
  // No exports: the run's folder keeps only its journal, for a later resume.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) left.push_back(e.path().filename().string());
  // Stopped on purpose: not offered at the next start.
  EXPECT_EQ(left, (std::vector<std::string>{"journal.jsonl", "resume_prompt.txt"}));
  EXPECT_EQ(enricher::GetResumeMark(dir), enricher::ResumeMark::kStopped);
  EXPECT_FALSE(logHas("Exports saved (4 domains)"));
}

}  // namespace
