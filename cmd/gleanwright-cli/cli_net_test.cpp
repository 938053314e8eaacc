// Runs the built gleanwright-cli against loopback web servers and checks what
// a script sees: exit statuses, the JSON lines, the run folder, interrupts.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "apperr/codes.h"
#include "cli.h"
#include "enricher/model/record.h"
#include "enricher/run/journal_format.h"
#include "enricher/testing/dns_server.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/scratch_dir.h"
#include "enricher/testing/spawn.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/wait_for.h"
#include "enricher/testing/web_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enricher::testing::ChildFd;
using enricher::testing::TestCA;
using enricher::testing::TestRequest;
using enricher::testing::TestResponse;
using enricher::testing::TestWebServer;
using enricher::testing::WaitFor;

using TempDir = enricher::testing::ScratchDir;
using enricher::testing::slurp;


// Whether a sanitised build of the binary reported anything (a race, a bad
// access, a leak) on stderr.
bool hasSanitizerReport(const std::string& err) {
  return err.find("Sanitizer:") != std::string::npos;
}


// The state folder every run of these tests logs into (XDG_STATE_HOME).
fs::path stateHome() { return fs::path(GW_CLI_BINARY).parent_path() / "test-state"; }
fs::path sharedLog() { return stateHome() / "Orrinvale Gleanwright" / "logs" / "gleanwright.log"; }

// One run of the binary with its own data folder, stdin text and captured
// output. The process is killed if it outlives the test's patience.
class Cli {
 public:
  // With holdStdout, stdout is a pipe of one page that nobody reads until
  // ReleaseStdout, so a run writing JSON lines soon blocks in its callbacks.
  // With fileSizeLimit, no file the process writes may grow past that many
  // bytes (a stand-in for a full disk). With cwd, the runner starts in that
  // folder; env ("NAME=value") replaces the data and state folders' variables.
  Cli(std::vector<std::string> args, std::string stdinText, const std::string& dataDir,
      bool holdStdout = false, rlim_t fileSizeLimit = 0, const std::string& cwd = "",
      std::vector<std::string> env = {})
      : stdoutReleased_(!holdStdout) {
    std::error_code ec;
    logStart_ = fs::file_size(sharedLog(), ec);
    if (ec) logStart_ = 0;
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    if (holdStdout) fcntl(out[1], F_SETPIPE_SZ, 4096);
    // A file-size limit is set by prlimit(1) between us and the runner, since
    // posix_spawn sets none; the signal stays ignored across both executions,
    // so a write past the limit fails with EFBIG instead of ending the runner.
    std::string program = GW_CLI_BINARY;
    if (fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      const std::string n = std::to_string(fileSizeLimit);
      args.insert(args.begin(), {"--fsize=" + n + ":" + n, "--", GW_CLI_BINARY});
      program = "/usr/bin/prlimit";
    }
    if (!cwd.empty()) {
      args.insert(args.begin(), {"-c", "cd \"$0\" && exec \"$@\"", cwd, program});
      program = "/bin/sh";
    }
    args.insert(args.begin(), program);
    if (env.empty()) env = {"GLEANWRIGHT_DATA_DIR=" + dataDir, "XDG_STATE_HOME=" + stateHome().string()};
    pid_ = enricher::testing::Spawn(program, args, env,
                                    {ChildFd::Dup(0, in[0]), ChildFd::Dup(1, out[1]), ChildFd::Dup(2, err[1])});
    EXPECT_GT(pid_, 0) << "cannot start " << program;
    exited_ = pid_ <= 0;  // never signal or wait for a pid that is not ours
    close(in[0]);
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    writer_ = std::thread([fd = in[1], text = std::move(stdinText)] {
      signal(SIGPIPE, SIG_IGN);
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
    reader_ = std::thread([this, o = out[0], e = err[0]] { readAll(o, e); });
  }

  ~Cli() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    stdoutReleased_ = true;
    writer_.join();
    reader_.join();
  }

  // Waits for the exit and returns the exit status (-signal when killed by one).
  int Wait(std::chrono::seconds patience = 90s) {
    const int status = exited_ ? -1 : WaitFor(pid_, patience, "gleanwright-cli");
    exited_ = true;
    stdoutReleased_ = true;  // the reader ends only once both pipes are drained
    reader_.join();
    reader_ = std::thread([] {});
    EXPECT_FALSE(hasSanitizerReport(Err())) << Err();
    return status;
  }

  // Never once the child is reaped: its number may belong to another process by then.
  void Signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }
  // Bytes written to stdout that nobody has read yet (meaningful while held).
  int StdoutPending() {
    int n = 0;
    return ioctl(outFd_, FIONREAD, &n) == 0 ? n : -1;
  }
  pid_t Pid() const { return pid_; }

  // The lines this run wrote to the shared log beside the binary, with their
  // time and pid cut off. Only the part written since the run started is
  // read: a pid of an earlier run may have come round again.
  std::vector<std::string> LogLines() const {
    std::string log = slurp(sharedLog());
    // A log rotated at the start of the run begins anew.
    log.erase(0, log.size() >= logStart_ ? logStart_ : 0);
    const std::string tag = " [pid=" + std::to_string(pid_) + "] ";
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
      size_t at = l.find(tag);
      if (at != std::string::npos) out.push_back(l.substr(at + tag.size()));
    }
    return out;
  }
  void ReleaseStdout() { stdoutReleased_ = true; }
  // Closes the read end of stdout, as a reader such as `head` does when it has
  // seen enough; the reader thread closes it, so no poll is left on a closed
  // descriptor.
  void CloseStdout() {
    closeStdout_ = true;
    while (!stdoutClosed_) std::this_thread::sleep_for(5ms);
  }

  // Waits until stderr contains text; false when it did not come in time.
  bool WaitForErr(const std::string& text, std::chrono::seconds patience = 60s) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until stdout holds n lines; false when that did not happen in time.
  bool WaitForLines(size_t n, std::chrono::seconds patience = 60s) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string o = Out();
      if (static_cast<size_t>(std::count(o.begin(), o.end(), '\n')) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  void readAll(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (closeStdout_ && fds[0].fd >= 0) {
        close(fds[0].fd);
        fds[0].fd = -1;
        --open;
        stdoutClosed_ = true;
        continue;
      }
      fds[0].events = stdoutReleased_ ? POLLIN : 0;
      if (poll(fds, 2, 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd == o && !stdoutReleased_) continue;
        char buf[4096];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          close(p.fd);
          p.fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu_);
        (p.fd == o ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  uintmax_t logStart_ = 0;
  int outFd_ = -1;
  bool exited_ = false;
  std::atomic<bool> stdoutReleased_;
  std::atomic<bool> closeStdout_{false}, stdoutClosed_{false};
  std::thread writer_, reader_;
  std::mutex mu_;
  std::string out_, err_;
};

// Waits until the file holds text; false when it did not come in time.
bool WaitForFileText(const fs::path& file, const std::string& text, std::chrono::seconds patience = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(CliExit, UsageHelpAndVersion) {
  TempDir dataDir("usage");
  const std::string data = dataDir.str();
  {
    Cli c({"--bogus"}, "", data);
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_THAT(c.Err(), testing::HasSubstr("unknown option --bogus"));
  }
  {
    Cli c({"--workers", "lots", "x.txt"}, "", data);
    EXPECT_EQ(c.Wait(), 1);
  }
  {
    Cli c({"--help"}, "", data);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_THAT(c.Out(), testing::StartsWith("Usage: gleanwright-cli [OPTIONS] [INPUT]"));
  }
  for (const char* flag : {"--version", "-V"}) {
    Cli c({flag}, "", data);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.Out(), "gleanwright-cli 1.0.0.0\n");
  }
  {
    Cli c({"merge", "--help"}, "", data);
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_THAT(c.Out(), testing::StartsWith("Usage: gleanwright-cli merge --out FOLDER"));
  }
  EXPECT_FALSE(fs::exists(fs::path(data) / "settings.json"));  // the runner never writes settings
}

// An input that is not a regular file, or more than 256 MiB, is refused with
// GW-E302 at once instead of blocking or exhausting memory.
TEST(CliExit, InputBeyondItsBoundsIsRefused) {
  TempDir dataDir("bounds");
  const fs::path data = dataDir.path();
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);
  {
    std::ofstream((data / "huge.txt").string(), std::ios::binary) << "acme.test\n";
    fs::resize_file(data / "huge.txt", (std::uintmax_t{256} << 20) + 1);  // sparse
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
  } cases[] = {
      {"a device", {"/dev/zero"}, ""},
      {"a FIFO", {(data / "fifo").string()}, ""},
      {"a folder", {data.string()}, ""},
      {"a file over 256 MiB", {(data / "huge.txt").string()}, ""},
      {"standard input over 256 MiB", {"-"}, std::string((std::size_t{256} << 20) + 1, '\n')},
  };
  for (auto& c : cases) {
    Cli cli(c.args, std::move(c.stdinText), data.string());
    EXPECT_EQ(cli.Wait(60s), 1) << c.name;
    EXPECT_THAT(cli.Err(), testing::StartsWith(apperr::UserText("GW-E302") + "\n")) << c.name;
  }
}

// A runtime error names the path and the system's reason below the
// catalogue's text; a clamped value and skipped tokens get a line each.
TEST(CliExit, StderrSaysWhatFailedAndWhatWasChanged) {
  TempDir dataDir("reasons"), out("reasons_out");
  const fs::path data = dataDir.path();
  const fs::path file = out.path() / "afile";
  std::ofstream(file) << "x";
  const std::string missing = (data / "missing.txt").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
    int status;
    std::string err;
  } cases[] = {
      {"a missing INPUT", {missing}, "", 1,
       apperr::UserText("GW-E302") + "\nopen " + missing + ": No such file or directory\n"},
      {"--out a file", {"--out", file.string()}, "acme.test\n", 3,
       apperr::UserText("GW-E103") + "\nmkdir " + file.string() + ": Not a directory\n"},
      {"--out below a file", {"--out", (file / "sub").string(), "-"}, "acme.test\n", 3,
       apperr::UserText("GW-E103") + "\nmkdir " + file.string() + ": Not a directory\n"},  // the folder that failed
      {"clamped values", {"--timeout", "2", "--pages", "13", "--workers", "0", "--out", file.string()}, "acme.test ACME.test junk", 3,
       "--workers 0: below the smallest number of workers, 1 is used\n"
       "--pages 13: above the largest number of pages, 12 is used\n"
       "--timeout 2: below the smallest timeout, 3 s is used\n"
       "Skipped 1 token that is not a domain (junk) and 1 duplicate\n" +
           apperr::UserText("GW-E103") + "\nmkdir " + file.string() + ": Not a directory\n"},
      {"no domains", {"--out", out.str()}, "not a domain\n\n;;;\nfoo bar", 2,
       "Skipped 5 tokens that are not domains (not, a, domain, ...)\n" + apperr::UserText("GW-E301") +
           "\n"},
  };
  for (auto& c : cases) {
    Cli cli(c.args, std::move(c.stdinText), data.string());
    EXPECT_EQ(cli.Wait(60s), c.status) << c.name;
    EXPECT_EQ(cli.Err(), c.err) << c.name;
  }
}

// With no INPUT and a terminal on stdin the runner says that it reads
// domains until end of input instead of waiting without a word.
TEST(CliExit, ATerminalOnStdinIsToldWhatIsAwaited) {
  TempDir data("tty");
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const fs::path err = data.path() / "err.txt";
  const pid_t pid = enricher::testing::Spawn(
      GW_CLI_BINARY, {GW_CLI_BINARY, "--quiet"},
      {"GLEANWRIGHT_DATA_DIR=" + data.str(), "XDG_STATE_HOME=" + stateHome().string()},
      {ChildFd::File(0, slave), ChildFd::File(1, "/dev/null"), ChildFd::File(2, err.string())});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitForFileText(err, "until end of input"));
  // Ctrl+D at the start of a line is the end of input on a terminal.
  const std::string typed = "nothing here\n\x04";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(WaitFor(pid, 60s, "gleanwright-cli"), 2);
  close(master);
  EXPECT_EQ(slurp(err), "Reading domains from standard input until end of input (Ctrl+D)\n"
                        "Skipped 2 tokens that are not domains (nothing, here)\n" +
                            apperr::UserText("GW-E301") + "\n");
}

// A small web on loopback: every site answers its home page over HTTPS;
// "slow" sites hold each request until the test ends or the client gives up.
class CliWeb : public testing::Test {
 protected:
  void SetUp() override {
    caFile_ = (fs::path(data_) / "ca.pem").string();
    ASSERT_TRUE(ca_.WriteCertFile(caFile_));
    server_ = std::make_unique<TestWebServer>(ca_);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(slowMu_);
      released_ = true;
    }
    slowCv_.notify_all();
    server_.reset();
  }

  void addSite(const std::string& host, const std::string& extra = "") {
    server_->SetPage(host, "/",
                     "<html><head><title>" + host + " home</title></head><body>"
                     "<p>Write to hello@" + host + " or call +1 415 555 0100.</p>" + extra +
                     "</body></html>");
  }
  void addSlowSite(const std::string& host) {
    server_->Handle(host, "*", [this](const TestRequest&) {
      ++slowEntered_;
      std::unique_lock<std::mutex> lock(slowMu_);
      slowCv_.wait_for(lock, 60s, [this] { return released_; });
      TestResponse r;
      r.body = "<html><title>late</title></html>";
      return r;
    });
  }

  std::vector<std::string> args(std::vector<std::string> extra) {
    // Alias lookups go to a loopback port nothing answers on.
    const std::string dns = "127.0.0.1:" + std::to_string(enricher::testing::unusedLoopbackPort(SOCK_DGRAM));
    std::vector<std::string> a = {"--out", out_, "--cacert", caFile_, "--dns", dns, "--timeout", "20"};
    for (const auto& rule : server_->ConnectTo()) {
      a.push_back("--connect-to");
      a.push_back(rule);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The one run folder made in out_.
  fs::path runFolder() {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(out_)) dirs.push_back(e.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs[0];
  }

  TempDir dataDir_{"data"}, outDir_{"out"};
  const std::string data_ = dataDir_.str(), out_ = outDir_.str();
  std::string caFile_;
  TestCA ca_;
  std::unique_ptr<TestWebServer> server_;
  std::mutex slowMu_;
  std::condition_variable slowCv_;
  bool released_ = false;
  std::atomic<int> slowEntered_{0};  // requests a slow site is holding or has held
};

TEST_F(CliWeb, JsonLinesAndRunFolder) {
  addSite("alpha.test", "<a href=\"/contact\">Contact us</a>");
  server_->SetPage("alpha.test", "/contact",
                   "<html><body><form action=\"/send\"><input name=\"email\"></form>"
                   "sales@alpha.test</body></html>");
  addSite("beta.test");
  addSite("gamma.test");
  const std::string input =
      "https://www.alpha.test/page\nbeta.test, gamma.test\nBETA.test\nnobody@alpha.test\n";
  Cli c(args({"--jsonl", "--workers", "2", "--quiet"}), input, data_);
  ASSERT_EQ(c.Wait(), 0) << c.Err();

  std::set<std::string> domains;
  for (const auto& line : lines(c.Out())) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ASSERT_EQ(j.size(), static_cast<size_t>(enricher::kDomainResultFieldCount) + 2);
    EXPECT_EQ(j.begin().key(), "domain");
    EXPECT_EQ(j["status"], "OK") << line;
    EXPECT_EQ(j["row"], j["domain"] == "alpha.test" ? 0 : j["domain"] == "beta.test" ? 1 : 2) << line;
    domains.insert(j["domain"].get<std::string>());
    if (j["domain"] == "alpha.test") {
      EXPECT_THAT(j["all_emails"].dump(), testing::HasSubstr("sales@alpha.test"));
    }
  }
  EXPECT_EQ(domains, (std::set<std::string>{"alpha.test", "beta.test", "gamma.test"}));

  // With --jsonl the folder's path goes to stderr, after the count of what was skipped.
  fs::path run = runFolder();
  EXPECT_EQ(c.Err(), "Skipped 2 duplicates\n" + run.string() + "\n");
  size_t files = std::distance(fs::directory_iterator(run), fs::directory_iterator());
  EXPECT_EQ(files, 14u);  // the twelve exports, contacts.csv and journal.jsonl
  // Each contact names the first page that showed it, the home page before /contact.
  const std::string contacts = slurp(run / "contacts.csv");
  EXPECT_THAT(contacts, testing::StartsWith("\xEF\xBB\xBF" "Domain,Kind,Value,Page\n"));
  EXPECT_THAT(contacts, testing::HasSubstr(",sales@alpha.test,https://alpha.test/contact\n"));
  EXPECT_THAT(contacts, testing::HasSubstr(",hello@alpha.test,https://alpha.test/\n"));
  EXPECT_THAT(contacts, testing::HasSubstr("alpha.test,phone,'+1 415 555 0100,https://alpha.test/\n"));
  auto csv = lines(slurp(run / "enriched_master.csv"));
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_THAT(csv[1], testing::StartsWith("alpha.test,OK,200,"));
  EXPECT_THAT(csv[2], testing::StartsWith("beta.test,OK,200,"));
  EXPECT_THAT(slurp(run / "summary.txt"), testing::HasSubstr("Total Domains:      3\n"));
  EXPECT_FALSE(fs::exists(fs::path(data_) / "settings.json"));
  EXPECT_EQ(c.LogLines(),
            (std::vector<std::string>{
                "[INFO] Starting enrich: 3 domains (2 duplicates skipped), 2 workers, max 4 pages/domain",
                "[INFO] Exports saved (3 domains)"}));
}

TEST_F(CliWeb, SettingsSupplyTheOutputFolderAndPlainOutputPrintsThePath) {
  addSite("one.test");
  std::ofstream(fs::path(data_) / "settings.json")
      << "{\"output_dir\": \"" << out_ << "\", \"max_pages\": 1}";
  std::vector<std::string> a = args({"--quiet"});
  a.erase(a.begin(), a.begin() + 2);  // no --out
  std::string inputFile = (fs::path(data_) / "in.csv").string();
  std::ofstream(inputFile) << "name,site\nOne,one.test\n";
  a.push_back(inputFile);
  Cli c(a, "", data_);
  ASSERT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_EQ(trimmed(c.Out()), runFolder().string());
  EXPECT_EQ(c.Err(), "Skipped 3 tokens that are not domains (name, site, One)\n");  // even when quiet
}

// On Linux the settings follow XDG_CONFIG_HOME, the logs go to the XDG state
// folder (~/.local/state without XDG_STATE_HOME) and the default output
// folder is "results" in the current folder: nothing is written beside the
// executable.
TEST_F(CliWeb, FoldersFollowXDG) {
  addSite("one.test");
  TempDir home("home"), work("work");
  fs::create_directories(home.path() / "cfg" / "Orrinvale Gleanwright");
  std::ofstream(home.path() / "cfg" / "Orrinvale Gleanwright" / "settings.json") << "{\"max_pages\": 1}";
  std::vector<std::string> a = args({"--quiet", "-"});
  a.erase(a.begin(), a.begin() + 2);  // no --out
  Cli c(a, "one.test\n", data_, false, 0, work.str(),
        {"GLEANWRIGHT_DATA_DIR=", "APPDATA=", "XDG_STATE_HOME=", "HOME=" + home.str(),
         "XDG_CONFIG_HOME=" + (home.path() / "cfg").string()});
  ASSERT_EQ(c.Wait(), 0) << c.Err();
  const fs::path run = trimmed(c.Out());
  EXPECT_EQ(run.parent_path(), work.path() / "results");
  EXPECT_EQ(lines(slurp(run / "journal.jsonl"))[0].find("\"pages\":1,") != std::string::npos, true);
  const fs::path log = home.path() / ".local" / "state" / "Orrinvale Gleanwright" / "logs" / "gleanwright.log";
  EXPECT_THAT(slurp(log), testing::HasSubstr("Exports saved (1 domains)"));
}

TEST_F(CliWeb, ProgressLinesOnAPipe) {
  addSite("p1.test");
  addSite("p2.test");
  Cli c(args({}), "p1.test p2.test", data_);
  ASSERT_EQ(c.Wait(), 0);
  auto err = lines(c.Err());
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err.back(), testing::StartsWith("2/2 (100%)  OK 2  emails 2  phones 1  forms 0"));
  EXPECT_THAT(err.back(), testing::HasSubstr("left 0:00"));
}

// Workers that finish together may deliver their counts out of order; the
// last line still counts every domain.
TEST_F(CliWeb, LastProgressLineCountsEveryDomainWithManyWorkers) {
  std::string input;
  for (int i = 0; i < 48; ++i) {
    addSite("m" + std::to_string(i) + ".test");
    input += "m" + std::to_string(i) + ".test\n";
  }
  Cli c(args({"--workers", "48", "--pages", "1"}), input, data_);
  ASSERT_EQ(c.Wait(), 0) << c.Err();
  auto err = lines(c.Err());
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err.back(), testing::StartsWith("48/48 (100%)  OK 48  "));
}

TEST_F(CliWeb, FirstInterruptStopsAndStillExports) {
  addSite("fast.test");
  for (int i = 0; i < 6; ++i) addSlowSite("slow" + std::to_string(i) + ".test");
  Cli c(args({"--jsonl", "--workers", "2", "--quiet"}),
        "fast.test\nslow0.test\nslow1.test\nslow2.test\nslow3.test\nslow4.test\nslow5.test\n", data_);
  ASSERT_TRUE(c.WaitForLines(1)) << c.Err();
  std::this_thread::sleep_for(200ms);  // the second worker is inside a slow crawl
  auto start = std::chrono::steady_clock::now();
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 130) << c.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // fetches in progress were cut
  EXPECT_THAT(c.LogLines(), testing::Contains("[INFO] Stop requested by user"));

  fs::path run = runFolder();
  auto csv = lines(slurp(run / "enriched_master.csv"));
  ASSERT_EQ(csv.size(), 8u);
  EXPECT_THAT(csv[1], testing::StartsWith("fast.test,OK,"));
  int queued = 0;
  for (size_t i = 2; i < csv.size(); ++i) {
    if (csv[i].find(",Queued,") != std::string::npos) ++queued;
  }
  EXPECT_GE(queued, 4);  // at most two slow crawls had started
  EXPECT_THAT(slurp(run / "unreachable.txt"), testing::HasSubstr("slow5.test\n"));
}

// A stopped run writes its exports and exits as a shell reports a command
// that a signal ended, so that a scheduler sees an unfinished run.
TEST_F(CliWeb, AStoppedRunExitsWith128PlusTheSignal) {
  // The first record shows that the run is under way; a signal before that
  // would end the process at once. The late site answers after the reader
  // of stdout has gone, so its record is the write that finds the pipe closed.
  addSite("first.test");
  server_->Handle("late.test", "*", [](const TestRequest&) {
    std::this_thread::sleep_for(1s);
    TestResponse r;
    r.body = "<html><title>late</title></html>";
    return r;
  });
  for (int i = 0; i < 3; ++i) addSlowSite("t" + std::to_string(i) + ".test");
  struct Case {
    const char* name;
    int signal;  // 0: the reader of stdout goes away instead
    int status;
  } cases[] = {
      {"SIGINT", SIGINT, 130},
      {"SIGTERM", SIGTERM, 143},
      {"SIGHUP", SIGHUP, 129},
      {"closed stdout", 0, 141},
  };
  for (const Case& k : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    Cli c(args({"--workers", "1", "--jsonl"}), "first.test late.test t0.test t1.test t2.test", data_);
    ASSERT_TRUE(c.WaitForLines(1)) << k.name << ": " << c.Err();
    if (k.signal != 0) {
      c.Signal(k.signal);
    } else {
      c.CloseStdout();
    }
    EXPECT_EQ(c.Wait(), k.status) << k.name << ": " << c.Err();
    const fs::path run = runFolder();
    EXPECT_TRUE(fs::exists(run / "summary.txt")) << k.name;
    EXPECT_THAT(lines(slurp(run / "enriched_master.csv"))[1], testing::StartsWith("first.test,OK,")) << k.name;
    if (k.signal == 0) {
      EXPECT_THAT(c.Err(), testing::HasSubstr("standard output was closed")) << k.name;
    }
  }
}

TEST_F(CliWeb, SecondInterruptEndsAtOnceWithoutExports) {
  // Every record is larger than the one-page stdout pipe that nobody reads, so
  // once the pipe is full a worker is stuck writing in its result callback and
  // the run cannot finish: the first interrupt leaves it winding down when the
  // second one comes.
  std::string mails;
  for (int i = 0; i < 150; ++i) mails += " person" + std::to_string(i) + "@mail-host.test";
  std::string input;
  for (int i = 0; i < 40; ++i) {
    addSite("w" + std::to_string(i) + ".test", "<p>" + mails + "</p>");
    input += "w" + std::to_string(i) + ".test\n";
  }
  Cli c(args({"--jsonl", "--workers", "2"}), input, data_, /*holdStdout=*/true);
  bool full = false;
  for (int i = 0; i < 6000 && !full; ++i) {
    full = c.StdoutPending() >= 4096;
    if (!full) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(full) << "stdout never filled; stderr: " << c.Err();
  c.Signal(SIGINT);
  ASSERT_TRUE(c.WaitForErr("Stopping")) << c.Err();
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 130);
  c.ReleaseStdout();
  for (const auto& e : fs::directory_iterator(out_)) {
    EXPECT_FALSE(fs::exists(e.path() / "enriched_master.csv"));
  }
}

// One run whose stdout is read here: the moment the run folder's path arrives
// the exports are written and the process is on its way out of main, and one
// SIGINT is sent after delay. Returns the exit status; *err gets stderr.
int interruptAsTheRunEnds(std::vector<std::string> args, const std::string& dataDir,
                          const fs::path& errFile, std::chrono::microseconds delay, std::string* err) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1000;
  args.insert(args.begin(), GW_CLI_BINARY);
  const pid_t pid = enricher::testing::Spawn(
      GW_CLI_BINARY, args, {"GLEANWRIGHT_DATA_DIR=" + dataDir, "XDG_STATE_HOME=" + stateHome().string()},
      {ChildFd::File(0, "/dev/null"), ChildFd::Dup(1, out[1]), ChildFd::File(2, errFile.string())});
  close(out[1]);
  if (pid <= 0) {
    close(out[0]);
    return -1000;
  }
  char c = 0;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 60000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') {
  }
  // The delay spreads the signal's arrival over the way out: returning from
  // main, the end of the interrupt thread, exit() and its destructors.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  kill(pid, SIGINT);
  const int status = WaitFor(pid, 60s, "gleanwright-cli");
  close(out[0]);
  *err = slurp(errFile);
  return status;
}

TEST_F(CliWeb, InterruptAsTheRunEndsNeverCrashes) {
  addSite("tiny.test");
  const std::string input = (fs::path(data_) / "in.txt").string();
  std::ofstream(input) << "tiny.test\n";
  std::vector<std::string> a = args({"--quiet", "--workers", "1", "--pages", "1", input});
  // A resolver that answers at once keeps each run short: queries to a port
  // nobody listens on can wait for a retry.
  enricher::testing::TestDNS dns({});
  if (dns.Running()) *(std::find(a.begin(), a.end(), "--dns") + 1) = dns.Address();
  for (int i = 0; i < 100; ++i) {
    std::string err;
    const int status = interruptAsTheRunEnds(a, data_, fs::path(data_) / "err.txt",
                                             std::chrono::microseconds((i % 10) * 200), &err);
    // The run was over: the interrupt either stops a finished run or is
    // never taken, and the process ends as it was going to.
    ASSERT_EQ(status, 0) << "run " << i << ": " << err;
    ASSERT_FALSE(hasSanitizerReport(err)) << "run " << i << ": " << err;
  }
}

// Many workers on a web where some sites refuse connections and some accept
// and never answer, stopped by SIGINT while crawls of every kind are under
// way: the run winds down, writes its exports and exits 130 (in the
// thread-sanitised build, with no report).
TEST_F(CliWeb, InterruptMidRunWithManyWorkers) {
  enricher::testing::FaultServer silent;
  silent.Handle("*", [](enricher::testing::FaultConn& c) { c.Stall(); });
  const int refused = enricher::testing::unusedLoopbackPort(SOCK_STREAM);
  std::vector<std::string> extra = {"--jsonl", "--quiet", "--workers", "256", "--pages", "2"};
  std::string input;
  int okSites = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string host = "s" + std::to_string(i) + ".test";
    input += host + "\n";
    if (i % 3 == 0) {
      addSite(host, "<a href=\"/contact\">Contact</a>");
      ++okSites;
      continue;
    }
    const int port = i % 3 == 1 ? refused : silent.Port();
    for (const char* p : {":443:", ":80:"}) {
      extra.push_back("--connect-to");
      extra.push_back(host + p + "127.0.0.1:" + std::to_string(port));
    }
  }
  // The site rules come first: the first rule that matches a host wins.
  std::vector<std::string> a = args({});
  a.insert(a.begin(), extra.begin(), extra.end());
  Cli c(a, input, data_);
  // Finished crawls of open and refused sites; the silent ones still hold
  // their workers.
  ASSERT_TRUE(c.WaitForLines(static_cast<size_t>(okSites) / 2, 120s)) << c.Err();
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 130) << c.Err();
  auto csv = lines(slurp(runFolder() / "enriched_master.csv"));
  EXPECT_EQ(csv.size(), 601u);
  // Silent sites were still being crawled when the stop came.
  EXPECT_GT(std::count_if(csv.begin(), csv.end(),
                          [](const std::string& l) { return l.find(",Stopped") != std::string::npos; }),
            0);
}

TEST_F(CliWeb, ExportFailure) {
  addSlowSite("held.test");
  Cli c(args({"--workers", "1", "--quiet"}), "held.test", data_);
  // A folder in the way of the master CSV makes the export fail.
  fs::path run;
  for (int i = 0; i < 500 && run.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(out_)) run = e.path();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(run.empty());
  fs::create_directories(run / "enriched_master.csv" / "x");
  // A crawl under way means the run exists, so the interrupt stops it.
  for (int i = 0; i < 3000 && slowEntered_ == 0; ++i) std::this_thread::sleep_for(10ms);
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(), 4);
  EXPECT_THAT(c.Err(), testing::HasSubstr(apperr::UserText("GW-E303")));
  EXPECT_FALSE(fs::exists(run / "summary.txt"));
}

// --- resuming a run from its journal ---------------------------------------

// A run folder's files as a comparison of two runs sees them: every export
// byte for byte, except the summary's time line and the master CSV's
// duration column (the last cell of each line).
std::map<std::string, std::string> exportsOf(const fs::path& run) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(run)) {
    const std::string name = e.path().filename().string();
    if (name == "journal.jsonl") continue;
    std::string text = slurp(e.path());
    if (name == "summary.txt" || name == "enriched_master.csv") {
      std::string kept;
      int n = 0;
      for (const auto& l : lines(text)) {
        ++n;
        if (name == "summary.txt" && n == 3) continue;
        kept += (name == "summary.txt" || n == 1 ? l : l.substr(0, l.rfind(','))) + "\n";
      }
      text = kept;
    }
    files[name] = text;
  }
  return files;
}

std::map<std::string, std::string> bytesOf(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = slurp(e.path());
  return files;
}

class CliResume : public CliWeb {
 protected:
  // Half a day past whole days, so the days to expiry cannot tick over
  // between two runs that are compared.
  static enricher::testing::Validity steadyValidity() {
    enricher::testing::Validity v;
    v.notAfter = std::chrono::hours(24 * 90 + 12);
    return v;
  }

  void addContactSite(const std::string& host) {
    server_->SetCertificate(host, ca_.Issue({host}, steadyValidity()));
    addSite(host, "<a href=\"/contact\">Contact</a>");
    server_->SetPage(host, "/contact",
                     "<html><body>sales@" + host + " hello@" + host + "</body></html>");
  }

  // A completed run over the given sites; returns its folder.
  fs::path completedRun(const std::string& input) {
    Cli c(args({"--quiet", "--workers", "2"}), input, data_);
    EXPECT_EQ(c.Wait(), 0) << c.Err();
    return fs::path(trimmed(c.Out()));
  }

  int requests() { return static_cast<int>(server_->Requests().size()); }
};

TEST_F(CliResume, JournalFormatAndACompletedRunResumesWithoutCrawling) {
  addContactSite("alpha.test");
  addContactSite("beta.test");
  addSite("gamma.test");
  fs::path run = completedRun("gamma.test\nalpha.test\nbeta.test\n");
  ASSERT_TRUE(fs::exists(run / "journal.jsonl"));

  const std::string journal = slurp(run / "journal.jsonl");
  auto jl = lines(journal);
  ASSERT_EQ(jl.size(), 5u) << journal;
  auto head = nlohmann::ordered_json::parse(jl[0]);
  EXPECT_EQ(head.dump(), "{\"journal\":1,\"version\":\"1.0.0.0\",\"domains\":[\"gamma.test\","
                         "\"alpha.test\",\"beta.test\"],\"options\":{\"pages\":4,\"timeout_ms\":20000,"
                         "\"retry_429\":true}}");
  std::set<int> rows;
  for (size_t i = 1; i <= 3; ++i) {
    auto j = nlohmann::ordered_json::parse(jl[i]);
    rows.insert(j["row"].get<int>());
    EXPECT_EQ(j["record"]["domain"], head["domains"][j["row"].get<int>()]);
    EXPECT_EQ((--j["record"].end()).key(), "provenance");
  }
  EXPECT_EQ(rows, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(jl[4], "{\"complete\":true,\"done\":3,\"total\":3}");

  const auto before = exportsOf(run);
  const std::string master = slurp(run / "enriched_master.csv");
  const int asked = requests();
  Cli c(args({"--quiet", "--resume", run.string()}), "", data_);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_EQ(trimmed(c.Out()), run.string());
  EXPECT_EQ(requests(), asked);
  EXPECT_EQ(exportsOf(run), before);
  EXPECT_EQ(slurp(run / "enriched_master.csv"), master);  // the durations come from the journal
  EXPECT_EQ(slurp(run / "journal.jsonl"), journal);
}

TEST_F(CliResume, ATornLastLineIsCrawledAgain) {
  addContactSite("alpha.test");
  addContactSite("beta.test");
  fs::path run = completedRun("alpha.test\nbeta.test\n");
  const auto before = exportsOf(run);
  // A crash in the middle of writing the second record: no completion mark either.
  auto jl = lines(slurp(run / "journal.jsonl"));
  std::ofstream(run / "journal.jsonl", std::ios::binary | std::ios::trunc)
      << jl[0] << "\n" << jl[1] << "\n" << jl[2].substr(0, jl[2].size() / 2);
  const std::string lost = nlohmann::json::parse(jl[2])["record"]["domain"];
  const std::string kept = nlohmann::json::parse(jl[1])["record"]["domain"];
  const int lostHits = server_->Hits(lost, "/"), keptHits = server_->Hits(kept, "/");

  Cli c(args({"--quiet", "--resume", run.string()}), "", data_);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_EQ(server_->Hits(lost, "/"), lostHits + 1);
  EXPECT_EQ(server_->Hits(kept, "/"), keptHits);
  EXPECT_EQ(exportsOf(run), before);
  auto now = lines(slurp(run / "journal.jsonl"));
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[1], jl[1]);
  EXPECT_EQ(now[3], "{\"complete\":true,\"done\":2,\"total\":2}");
}

TEST_F(CliResume, RefusalsChangeNothing) {
  addSite("alpha.test");
  addSite("beta.test");
  fs::path done = completedRun("alpha.test\nbeta.test\n");
  const std::string journal = slurp(done / "journal.jsonl");
  auto jl = lines(journal);
  TempDir scratch("refusals");
  std::ofstream(scratch.path() / "other.txt") << "alpha.test\ngamma.test\n";

  struct Case {
    const char* name;
    std::string journal;  // "" for none
    std::vector<std::string> extra;
    const char* code;
  } cases[] = {
      {"no journal", "", {}, "GW-E304"},
      {"another version",
       std::regex_replace(journal, std::regex("\"version\":\"1.0.0.0\""), "\"version\":\"0.9.0.0\""),
       {},
       "GW-E305"},
      {"damaged middle line", jl[0] + "\n" + jl[1].substr(0, 20) + "\n" + jl[2] + "\n", {}, "GW-E306"},
      {"domain list differs", journal, {(scratch.path() / "other.txt").string()}, "GW-E307"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path run = scratch.path() / ("run" + std::to_string(n++));
    fs::copy(done, run);
    if (c.journal.empty()) {
      fs::remove(run / "journal.jsonl");
    } else {
      std::ofstream(run / "journal.jsonl", std::ios::binary | std::ios::trunc) << c.journal;
    }
    const auto before = bytesOf(run);
    const int asked = requests();
    std::vector<std::string> a = args({"--quiet", "--resume", run.string()});
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    Cli cli(a, "", data_);
    EXPECT_EQ(cli.Wait(), 5) << c.name;
    EXPECT_THAT(cli.Err(), testing::StartsWith(apperr::UserText(c.code) + "\n")) << c.name;
    EXPECT_EQ(bytesOf(run), before) << c.name;
    EXPECT_EQ(requests(), asked) << c.name;
  }
}

TEST_F(CliResume, ASecondProgramOnTheSameRunIsRefused) {
  addSlowSite("held.test");
  Cli first(args({"--quiet"}), "held.test\n", data_);
  for (int i = 0; i < 3000 && slowEntered_ == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(slowEntered_, 0);
  fs::path run = runFolder();
  const std::string journal = slurp(run / "journal.jsonl");
  Cli second(args({"--quiet", "--resume", run.string()}), "", data_);
  EXPECT_EQ(second.Wait(), 5);
  EXPECT_THAT(second.Err(), testing::StartsWith(apperr::UserText("GW-E308") + "\n"));
  EXPECT_EQ(slurp(run / "journal.jsonl"), journal);
}

TEST_F(CliResume, AStoppedRunGoesOnWithTheRowsItNeverFinished) {
  addSite("fast.test");
  for (int i = 0; i < 3; ++i) addSlowSite("slow" + std::to_string(i) + ".test");
  const std::string input = "slow0.test\nfast.test\nslow1.test\nslow2.test\n";
  fs::path run;
  {
    Cli c(args({"--jsonl", "--workers", "2", "--quiet"}), input, data_);
    ASSERT_TRUE(c.WaitForLines(1)) << c.Err();
    for (int i = 0; i < 3000 && slowEntered_ < 2; ++i) std::this_thread::sleep_for(10ms);
    c.Signal(SIGINT);
    EXPECT_EQ(c.Wait(), 130) << c.Err();
    run = runFolder();
  }
  EXPECT_THAT(slurp(run / "journal.jsonl"), testing::Not(testing::HasSubstr("\"complete\"")));
  EXPECT_THAT(slurp(run / "enriched_master.csv"), testing::HasSubstr("Queued"));

  {
    std::lock_guard<std::mutex> lock(slowMu_);
    released_ = true;  // the slow sites answer at once from now on
  }
  slowCv_.notify_all();
  const int fastHits = server_->Hits("fast.test", "/");
  Cli c(args({"--workers", "2", "--quiet", "--resume", run.string()}), "", data_);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  EXPECT_EQ(server_->Hits("fast.test", "/"), fastHits);
  auto csv = lines(slurp(run / "enriched_master.csv"));
  ASSERT_EQ(csv.size(), 5u);
  const char* order[] = {"slow0.test", "fast.test", "slow1.test", "slow2.test"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(csv[static_cast<size_t>(i) + 1], testing::StartsWith(std::string(order[i]) + ",OK,200,"));
  }
  EXPECT_EQ(lines(slurp(run / "journal.jsonl")).back(), "{\"complete\":true,\"done\":4,\"total\":4}");
  EXPECT_EQ(c.LogLines(),
            (std::vector<std::string>{
                "[INFO] Resuming run: 3 of 4 domains left, 2 workers, max 4 pages/domain",
                "[INFO] Exports saved (4 domains)"}));
}

TEST_F(CliResume, AJournalThatCannotBeWrittenIsReportedOnceAndTheRunGoesOn) {
  std::string input;
  for (int i = 0; i < 12; ++i) {
    const std::string host = "site" + std::to_string(i) + ".test";
    addContactSite(host);
    input += host + "\n";
  }
  // Room for the header and a few records, not for the whole journal.
  Cli c(args({"--quiet", "--workers", "2"}), input, data_, false, 4000);
  EXPECT_EQ(c.Wait(), 0) << c.Err();
  const std::string err = c.Err();
  const std::string told = apperr::UserText("GW-E309");
  EXPECT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(err.find(told), err.rfind(told)) << "told once: " << err;
  fs::path run = runFolder();
  auto csv = lines(slurp(run / "enriched_master.csv"));
  ASSERT_EQ(csv.size(), 13u);
  for (size_t i = 1; i < csv.size(); ++i) EXPECT_THAT(csv[i], testing::HasSubstr(",OK,200,"));
  EXPECT_THAT(slurp(run / "contacts.csv"), testing::HasSubstr("site11.test,role email,"));
  EXPECT_THAT(slurp(run / "journal.jsonl"), testing::Not(testing::HasSubstr("\"complete\"")));
}

// A resolver on a loopback UDP port that answers every query at once with
// "no such name", so thousands of alias lookups cost nothing.
class NoSuchNameDNS {
 public:
  NoSuchNameDNS() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NoSuchNameDNS() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      buf[2] = static_cast<unsigned char>(0x80 | (buf[2] & 0x79));  // a response, same opcode and RD
      buf[3] = 0x83;  // recursion available, NXDOMAIN
      std::memset(buf + 6, 0, 6);  // no answer, authority or additional records
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Kills the runner with SIGKILL at random moments of a 2,000-domain run and
// resumes it each time. The finished folder must hold what an uninterrupted
// run writes, and no domain may be asked for again once its record was in
// the journal when the runner died.
TEST_F(CliResume, SurvivesKillsAtRandomMoments) {
  constexpr int kDomains = 2000, kKills = 20;
  server_->SetCertificate("*.kill.test", ca_.Issue({"*.kill.test"}, steadyValidity()));
  server_->Handle("*", "/", [](const TestRequest& req) {
    // Every home page takes a moment, so that the run's pace is the server's,
    // not the machine's: a fast machine must not finish before the last kill.
    std::this_thread::sleep_for(30ms);
    TestResponse r;
    const int n = std::stoi(req.host.substr(1, req.host.find('.') - 1));
    if (n % 97 == 5) r.status = 503;
    r.body = "<html><head><title>Site " + std::to_string(n) + "</title></head><body>"
             "<p>Mail info@" + req.host + " or call +1 415 555 " + std::to_string(1000 + n % 9000) +
             ".</p><a href=\"/contact\">Contact us</a></body></html>";
    return r;
  });
  server_->Handle("*", "/contact", [](const TestRequest& req) {
    TestResponse r;
    r.body = "<html><body><p>info@" + req.host + " sales@" + req.host +
             "</p><a href=\"https://x.com/s" + req.host.substr(1, req.host.find('.') - 1) +
             "\">x</a></body></html>";
    return r;
  });
  std::string input;
  for (int i = 0; i < kDomains; ++i) input += "d" + std::to_string(i) + ".kill.test\n";
  const std::vector<std::string> common = {"--quiet", "--workers", "8", "--pages", "2", "--no-retry"};

  // The run as it goes without interruption, in an output folder of its own.
  // A resolver that answers at once keeps 2,000 alias lookups short.
  NoSuchNameDNS dns;
  auto runArgs = [&] {
    std::vector<std::string> a = args(common);
    a[5] = dns.Address();  // the value of --dns
    return a;
  };
  TempDir refOut("kill_ref");
  std::map<std::string, std::string> want;
  {
    std::vector<std::string> a = runArgs();
    a[1] = refOut.str();
    Cli ref(a, input, data_);
    ASSERT_EQ(ref.Wait(300s), 0) << ref.Err();
    want = exportsOf(trimmed(ref.Out()));
  }

  auto hitsByHost = [this] {
    std::map<std::string, int> hits;
    for (const auto& r : server_->Requests()) hits[r.host]++;
    return hits;
  };
  auto journaled = [](const fs::path& run) {
    std::set<std::string> hosts;
    for (const auto& l : lines(slurp(run / "journal.jsonl"))) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded() || !j.contains("record")) continue;  // the header, a mark, a torn line
      hosts.insert(j["record"]["domain"].get<std::string>());
    }
    return hosts;
  };

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Records reach the file in batches about a second apart. A long pause lets
  // a batch or two through, a short one kills before the first; long pauses
  // are taken only while the run is behind a schedule that ends at 60 % of the
  // domains, so every kill comes before the run could end by itself.
  std::uniform_int_distribution<int> longPause(600, 1500), shortPause(30, 400);

  fs::path run;
  std::map<std::string, int> frozen;  // host -> its requests when its record was first seen journaled
  int kills = 0;
  bool finished = false;
  for (int cycle = 0; cycle <= kKills && !finished; ++cycle) {
    if (!run.empty()) {
      const auto hits = hitsByHost();
      for (const auto& host : journaled(run)) frozen.try_emplace(host, hits.count(host) ? hits.at(host) : 0);
    }
    const bool behind = frozen.size() < static_cast<size_t>((cycle + 1) * kDomains * 6 / 10 / kKills);
    std::vector<std::string> a = runArgs();
    if (!run.empty()) {
      a.push_back("--resume");
      a.push_back(run.string());
    }
    Cli c(a, run.empty() ? input : "", data_);
    if (run.empty()) {
      // The first kill comes once the journal's header is on disk.
      for (int i = 0; i < 3000 && run.empty(); ++i) {
        for (const auto& e : fs::directory_iterator(out_)) {
          if (slurp(e.path() / "journal.jsonl").find('\n') != std::string::npos) run = e.path();
        }
        if (run.empty()) std::this_thread::sleep_for(5ms);
      }
      ASSERT_FALSE(run.empty()) << c.Err();
    }
    if (cycle == kKills) {  // the last one runs to the end
      ASSERT_EQ(c.Wait(300s), 0) << c.Err();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(behind ? longPause(rng) : shortPause(rng)));
    c.Signal(SIGKILL);
    const int st = c.Wait();
    if (st == 0) {
      finished = true;
    } else {
      ASSERT_EQ(st, -SIGKILL) << c.Err();
      ++kills;
    }
  }
  EXPECT_EQ(kills, kKills) << "the run ended before every kill came";
  RecordProperty("kills", kills);
  std::fprintf(stderr, "kills %d, records journaled before the last run %zu\n", kills, frozen.size());

  EXPECT_EQ(exportsOf(run), want);
  EXPECT_EQ(lines(slurp(run / "journal.jsonl")).back(),
            "{\"complete\":true,\"done\":" + std::to_string(kDomains) + ",\"total\":" +
                std::to_string(kDomains) + "}");
  const auto hits = hitsByHost();
  int asked = 0;
  for (const auto& [host, n] : frozen) {
    if (hits.at(host) != n) ++asked;
  }
  EXPECT_EQ(asked, 0) << "domains crawled again after their record reached the journal";
  EXPECT_GT(frozen.size(), 0u);
}

// ---- Journals no file can break, and a merge that is all or nothing ----

// Every file of a folder, with its type and (for a regular file) content.
std::map<std::string, std::string> folderState(const fs::path& dir) {
  std::map<std::string, std::string> state;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink(ec)) {
      state[name] = "link " + fs::read_symlink(e.path(), ec).string();
    } else if (e.is_regular_file(ec)) {
      state[name] = slurp(e.path());
    } else {
      state[name] = "type " + std::to_string(static_cast<int>(e.status(ec).type()));
    }
  }
  return state;
}

enricher::DomainResult journalRecord(const std::string& domain, int i) {
  enricher::DomainResult r;
  r.Domain = domain;
  r.Status = std::string(enricher::kStatusOK);
  r.HTTPStatus = 200;
  r.Title = "Row " + std::to_string(i) + " of a long run, with a title of some length";
  r.AllEmails = {"hello@" + domain, "sales@" + domain};
  r.Phones = {"+1 415 555 " + std::to_string(1000 + i % 9000)};
  return r;
}

// A completed journal of n rows d0.example, d1.example, ...
std::string completedJournal(int n) {
  enricher::JournalHeader h;
  h.Version = gwcli::kVersion;
  h.Pages = 4;
  h.TimeoutMs = 12000;
  for (int i = 0; i < n; ++i) h.Domains.push_back("d" + std::to_string(i) + ".example");
  std::string text = enricher::JournalHeaderLine(h);
  for (int i = 0; i < n; ++i) text += enricher::JournalRecordLine(i, journalRecord(h.Domains[static_cast<size_t>(i)], i));
  return text + enricher::JournalCompleteLine(n, n);
}

std::string headerWith(const std::string& domains, const std::string& options) {
  return std::string("{\"journal\":1,\"version\":\"") + gwcli::kVersion + "\",\"domains\":[" + domains +
         "],\"options\":{" + options + "}}\n";
}

// Each journal is handed to a resume and to a merge: both refuse it with the
// same code, and the folder is left exactly as it was.
TEST(CliHostileJournal, ResumeAndMergeRefuseAlikeAndTouchNothing) {
  TempDir scratch("hostile");
  const fs::path root = scratch.str();
  const std::string fine = "\"pages\":4,\"timeout_ms\":12000,\"retry_429\":false";
  const std::string good = completedJournal(2);
  const auto goodLines = lines(good);
  const std::string head = goodLines[0] + "\n", one = goodLines[1] + "\n", two = goodLines[2] + "\n";
  const std::string done = goodLines[3] + "\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& journal)> make;
    std::string_view code;
  } cases[] = {
      {"a link to /dev/zero", [](const fs::path& j) { fs::create_symlink("/dev/zero", j); }, apperr::kNotJournal},
      {"a FIFO", [](const fs::path& j) { ASSERT_EQ(mkfifo(j.c_str(), 0644), 0); }, apperr::kNotJournal},
      {"a folder", [](const fs::path& j) { fs::create_directory(j); }, apperr::kNotJournal},
      {"not a journal", [](const fs::path& j) { std::ofstream(j) << "alpha.example\nbeta.example\n"; },
       apperr::kNotJournal},
      {"a record line over the limit",
       [&](const fs::path& j) {
         std::ofstream f(j, std::ios::binary);
         f << head << "{\"row\":0,\"record\":{\"domain\":\"d0.example\",\"title\":\"";
         const std::string block(1 << 20, 'x');
         for (size_t i = 0; i <= enricher::kMaxJournalLineBytes >> 20; ++i) f << block;
         f << "\"}}\n" << done;
       },
       apperr::kJournalDamaged},
      {"pages not a whole number",
       [&](const fs::path& j) {
         std::ofstream(j) << headerWith("\"d0.example\"", "\"pages\":4.5,\"timeout_ms\":12000,\"retry_429\":false");
       },
       apperr::kJournalDamaged},
      {"timeout a text", [&](const fs::path& j) {
         std::ofstream(j) << headerWith("\"d0.example\"", "\"pages\":4,\"timeout_ms\":\"12000\",\"retry_429\":false");
       },
       apperr::kJournalDamaged},
      {"an unnormalised domain", [&](const fs::path& j) { std::ofstream(j) << headerWith("\"WWW.D0.example\"", fine); },
       apperr::kJournalDamaged},
      {"a repeated domain",
       [&](const fs::path& j) { std::ofstream(j) << headerWith("\"d0.example\",\"d1.example\",\"d0.example\"", fine); },
       apperr::kJournalDamaged},
      {"an empty domain", [&](const fs::path& j) { std::ofstream(j) << headerWith("\"\"", fine); },
       apperr::kJournalDamaged},
      {"a NUL byte in a domain",
       [&](const fs::path& j) { std::ofstream(j) << headerWith("\"d0\\u0000.example\"", fine); },
       apperr::kJournalDamaged},
      {"a loopback domain", [&](const fs::path& j) { std::ofstream(j) << headerWith("\"localhost\"", fine); },
       apperr::kJournalDamaged},
      {"a private address", [&](const fs::path& j) { std::ofstream(j) << headerWith("\"10.9.9.9\"", fine); },
       apperr::kJournalDamaged},
      {"a damaged line a later one replaces",
       [&](const fs::path& j) { std::ofstream(j) << head << one.substr(0, 60) << "\n" << one << two << done; },
       apperr::kJournalDamaged},
      {"a whole last line that does not parse",
       [&](const fs::path& j) { std::ofstream(j) << head << one << two << "{\"complete\":tru}\n"; },
       apperr::kJournalDamaged},
      {"a record of another row",
       [&](const fs::path& j) {
         std::ofstream(j) << head << one << enricher::JournalRecordLine(1, journalRecord("d0.example", 0)) << done;
       },
       apperr::kJournalMismatch},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = root / ("run-" + std::to_string(++n));
    fs::create_directories(run);
    c.make(run / "journal.jsonl");
    const auto before = folderState(run);
    {
      Cli resume({"--quiet", "--resume", run.string()}, "", (root / "data").string());
      EXPECT_EQ(resume.Wait(), 5);
      EXPECT_THAT(resume.Err(), testing::HasSubstr(std::string(c.code) + ":"));
    }
    const fs::path out = root / ("out-" + std::to_string(n));
    {
      Cli merge({"merge", "--out", out.string(), run.string()}, "", (root / "data").string());
      EXPECT_EQ(merge.Wait(), 6);
      EXPECT_THAT(merge.Err(), testing::HasSubstr(std::string(c.code) + ":"));
    }
    EXPECT_EQ(folderState(run), before);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(folderState(root).count("out-" + std::to_string(n)), 0u);
  }
  // The same merge source read as JSON lines: a device or a FIFO is refused unread.
  for (const char* special : {"/dev/zero"}) {
    Cli merge({"merge", "--out", (root / "out-dev").string(), special}, "", (root / "data").string());
    EXPECT_EQ(merge.Wait(), 6);
    EXPECT_THAT(merge.Err(), testing::HasSubstr(std::string(apperr::kNotJournal)));
  }
  {
    Cli merge({"merge", "--out", (root / "out-none").string(), (root / "no-such-run").string()}, "",
              (root / "data").string());
    EXPECT_EQ(merge.Wait(), 6);
    EXPECT_THAT(merge.Err(), testing::HasSubstr(std::string(apperr::kMergeMissingSource)));
  }
  // The staging folders of the refused merges are gone too.
  for (const auto& [name, what] : folderState(root)) EXPECT_FALSE(name.starts_with(".")) << name;
}

// The files of a merge's output, with the summary's time line left out.
std::map<std::string, std::string> mergedFiles(const fs::path& out) {
  auto files = folderState(out);
  if (auto it = files.find("summary.txt"); it != files.end()) {
    std::string kept;
    for (const std::string& l : lines(it->second)) {
      if (l.find("Generated") == std::string::npos) kept += l + "\n";
    }
    it->second = kept;
  }
  return files;
}

// A merge ended by SIGINT, SIGTERM or SIGKILL at a random moment leaves
// --out absent or whole; run again, it gives what an uninterrupted one gives.
TEST(CliMergeAtomic, InterruptedAtRandomMomentsLeavesOutAbsentOrWhole) {
  TempDir scratch("merge-kill");
  const fs::path root = scratch.str();
  const fs::path run = root / "run";
  fs::create_directories(run);
  std::ofstream(run / "journal.jsonl", std::ios::binary) << completedJournal(20000);
  const std::string data = (root / "data").string();
  const fs::path ref = root / "reference";
  const auto start = std::chrono::steady_clock::now();
  {
    Cli merge({"merge", "--out", ref.string(), run.string()}, "", data);
    ASSERT_EQ(merge.Wait(), 0) << merge.Err();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto want = mergedFiles(ref);
  std::mt19937 rng(24);
  const int sigs[] = {SIGINT, SIGTERM, SIGKILL};
  int whole = 0, absent = 0;
  for (int trial = 0; trial < 6; ++trial) {
    const fs::path out = root / ("out-" + std::to_string(trial));
    {
      Cli merge({"merge", "--out", out.string(), run.string()}, "", data);
      // Now and then after the merge would have ended, so both outcomes are seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (took.count() * 3 / 2 + 1)));
      merge.Signal(sigs[trial % 3]);
      merge.Wait();
    }
    if (fs::exists(out)) {
      EXPECT_EQ(mergedFiles(out), want) << "trial " << trial;
      ++whole;
      fs::remove_all(out);
    } else {
      ++absent;
    }
    Cli again({"merge", "--out", out.string(), run.string()}, "", data);
    EXPECT_EQ(again.Wait(), 0) << again.Err();
    EXPECT_EQ(mergedFiles(out), want) << "trial " << trial;
  }
  std::printf("merge of 20000 rows took %lld ms; interrupted: %d absent, %d whole\n",
              static_cast<long long>(took.count()), absent, whole);
}

// The hidden folders beside out that a merge into out builds in.
std::vector<std::string> stagingFolders(const fs::path& out) {
  std::vector<std::string> found;
  const std::string prefix = "." + out.filename().string() + ".merge.";
  for (const auto& [name, what] : folderState(out.parent_path())) {
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

// Waits until a merge into out has begun writing (its staging folder is there).
bool waitForStaging(const fs::path& out) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (!stagingFolders(out).empty()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A signal that comes while a merge writes ends it with 128 + the signal's
// number once its staging folder is removed; a SIGKILL leaves the folder, and
// the next merge into the same --out removes it, but never the folder of a
// process that still runs.
TEST(CliMergeAtomic, ASignalMidMergeRemovesItsStagingAndTheNextMergeRemovesAKilledOnes) {
  TempDir scratch("merge-signal");
  const fs::path root = scratch.str();
  const fs::path run = root / "run";
  fs::create_directories(run);
  // Large enough that writing it takes a good part of a second or more.
  std::ofstream(run / "journal.jsonl", std::ios::binary) << completedJournal(200000);
  const std::string data = (root / "data").string();
  struct Case {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const Case& c : cases) {
    const fs::path out = root / ("out-" + std::to_string(c.sig));
    Cli merge({"merge", "--out", out.string(), run.string()}, "", data);
    ASSERT_TRUE(waitForStaging(out)) << merge.Err();
    merge.Signal(c.sig);
    EXPECT_EQ(merge.Wait(), c.status) << merge.Err();
    EXPECT_THAT(merge.Err(), testing::HasSubstr("Stopping: the merge ends"));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_THAT(stagingFolders(out), testing::IsEmpty());
  }

  const fs::path out = root / "out-killed";
  std::string killedStaging;
  {
    Cli merge({"merge", "--out", out.string(), run.string()}, "", data);
    ASSERT_TRUE(waitForStaging(out)) << merge.Err();
    merge.Signal(SIGKILL);
    EXPECT_EQ(merge.Wait(), -SIGKILL);
    ASSERT_EQ(stagingFolders(out).size(), 1u);
    killedStaging = stagingFolders(out)[0];
  }
  // Staged by this test's process, which runs: it stays, as do names of
  // another shape.
  const std::string live = "." + out.filename().string() + ".merge." + std::to_string(getpid()) + ".0badcafe";
  const std::string other = "." + out.filename().string() + ".merge.keep";
  fs::create_directories(root / live);
  fs::create_directories(root / other);
  Cli again({"merge", "--out", out.string(), run.string()}, "", data);
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  EXPECT_EQ(lines(slurp(out / "enriched_master.csv")).size(), 200001u);
  EXPECT_THAT(stagingFolders(out), testing::UnorderedElementsAre(live, other)) << "killed: " << killedStaging;
}

// A merge that meets a full disk (a small tmpfs) fails with --out absent and
// nothing of it left; with room again, the same merge succeeds. The same
// mount, made read-only, holds a run folder that cannot be resumed.
TEST(CliMergeAtomic, AFullDiskLeavesOutAbsentAndARerunSucceeds) {
  TempDir scratch("merge-full");
  const fs::path root = scratch.str();
  const fs::path run = root / "run", disk = root / "disk";
  fs::create_directories(run);
  fs::create_directories(disk);
  std::ofstream(run / "journal.jsonl", std::ios::binary) << completedJournal(20000);
  if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=1m tmpfs " + disk.string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  }
  const fs::path out = disk / "merged";
  {
    Cli merge({"merge", "--out", out.string(), run.string()}, "", (root / "data").string());
    EXPECT_EQ(merge.Wait(), 6);
    EXPECT_THAT(merge.Err(), testing::HasSubstr(std::string(apperr::kExportWrite)));
  }
  EXPECT_TRUE(folderState(disk).empty());
  EXPECT_EQ(std::system(("mount -o remount,size=64m " + disk.string()).c_str()), 0);
  {
    Cli merge({"merge", "--out", out.string(), run.string()}, "", (root / "data").string());
    EXPECT_EQ(merge.Wait(), 0) << merge.Err();
  }
  EXPECT_TRUE(fs::exists(out / "summary.txt"));
  EXPECT_EQ(lines(slurp(out / "enriched_master.csv")).size(), 20001u);

  // A run folder on a read-only mount is named for what it is, and a merge
  // reads it all the same.
  const fs::path ro = disk / "run";
  fs::create_directories(ro);
  fs::copy_file(run / "journal.jsonl", ro / "journal.jsonl");
  ASSERT_EQ(std::system(("mount -o remount,ro " + disk.string()).c_str()), 0);
  {
    Cli resume({"--quiet", "--resume", ro.string()}, "", (root / "data").string());
    EXPECT_EQ(resume.Wait(), 5);
    EXPECT_THAT(resume.Err(), testing::HasSubstr(std::string(apperr::kJournalReadOnly) + ":"));
  }
  {
    Cli merge({"merge", "--out", (root / "from-ro").string(), ro.string()}, "", (root / "data").string());
    EXPECT_EQ(merge.Wait(), 0) << merge.Err();
  }
  EXPECT_EQ(std::system(("umount " + disk.string()).c_str()), 0);
}

}  // namespace
