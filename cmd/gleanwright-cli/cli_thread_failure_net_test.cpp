// The runner when a thread other than a worker runs out of memory for real
// (an allocator loaded before the program fails every allocation of that
// thread): the run stops, writes its exports and exits 4 with the reason on
// stderr, instead of aborting with nothing written; a resume then finishes it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enricher/testing/dns_server.h"
#include "enricher/testing/scratch_dir.h"
#include "enricher/testing/spawn.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/wait_for.h"
#include "enricher/testing/web_server.h"

namespace {

#ifndef GW_THREAD_ALLOC_FAILURE
// Reports a visible skip in builds without the replacement allocator, so that the missing coverage
// shows in the test results.
TEST(CliThreadFailure, NeedsAnAllocatorOfItsOwn) { GTEST_SKIP() << "a sanitizer's allocator cannot be replaced"; }
#else

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enricher::testing::ChildFd;
using enricher::testing::ScratchDir;
using enricher::testing::slurp;

// A status of -1 means the program could not be started, which no expected exit status here
// matches.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs the program to its end and returns its exit status and stderr. The data and state folders
// are put below dir, so a run neither reads nor changes those of the user, and a resume given the
// same dir finds them again. env is taken by value because these entries are added to it. Each
// call names the same stderr.txt.
Outcome runCli(const std::vector<std::string>& args, const fs::path& dir, std::vector<std::string> env) {
  std::vector<std::string> argv = {GW_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("GLEANWRIGHT_DATA_DIR=" + (dir / "data").string());
  env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
  const fs::path err = dir / "stderr.txt";
  const pid_t pid = enricher::testing::Spawn(GW_CLI_BINARY, argv, env,
                                             {ChildFd::File(0, "/dev/null"), ChildFd::File(1, "/dev/null"),
                                              ChildFd::File(2, err.string())});
  Outcome o;
  if (pid <= 0) return o;
  o.status = enricher::testing::WaitFor(pid, 120s, "gleanwright-cli");
  o.err = slurp(err);
  return o;
}

// Counts line ends, so a CSV file's header is included: 40 rows give 41.
size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(CliThreadFailure, AnIOThreadOutOfMemoryStopsTheRunWhichWritesItsExportsAndExits4) {
  ScratchDir dir("thread-oom");
  enricher::testing::TestCA ca;
  const std::string caFile = (dir.path() / "ca.pem").string();
  // The program gets this file through --cacert and so accepts the certificates the test server
  // presents.
  ASSERT_TRUE(ca.WriteCertFile(caFile));
  enricher::testing::TestWebServer web(ca);
  // A wildcard covers one label, which is enough for site0.oom.test up to site39.oom.test.
  web.SetCertificate("*.oom.test", ca.Issue({"*.oom.test"}));
  constexpr int kSites = 40;
  fs::create_directories(dir.path() / "out");
  const fs::path input = dir.path() / "domains.txt";
  {
    std::string text;
    for (int i = 0; i < kSites; ++i) {
      const std::string host = "site" + std::to_string(i) + ".oom.test";
      web.SetPage(host, "/", "<html><title>" + host + "</title><body>hello@" + host + "</body></html>");
      text += host + "\n";
    }
    std::ofstream(input) << text;
  }
  // DNS queries go to a loopback port picked for being unused, so the test does not depend on a
  // real resolver; the --connect-to rules lead the fetches to the test server.
  const std::string dns = "127.0.0.1:" + std::to_string(enricher::testing::unusedLoopbackPort(SOCK_DGRAM));
  std::vector<std::string> args = {"--workers", "8", "--pages", "1", "--out", (dir.path() / "out").string(),
                                   "--cacert", caFile, "--dns", dns};
  // Each rule needs an option of its own, as one --connect-to takes one rule.
  for (const auto& rule : web.ConnectTo()) {
    args.push_back("--connect-to");
    args.push_back(rule);
  }
  args.push_back(input.string());

  // LD_PRELOAD puts the failing allocator in front of the normal one, and the second variable
  // names the thread it applies to. Other threads keep their memory, so the run can still write
  // its exports.
  const Outcome failed = runCli(args, dir.path(),
                                {std::string("LD_PRELOAD=") + GW_THREAD_ALLOC_FAILURE, "GW_FAIL_ALLOC_THREAD=gw-io"});
  EXPECT_EQ(failed.status, 4) << failed.err;
  EXPECT_THAT(failed.err, testing::HasSubstr("GW-E319"));
  EXPECT_THAT(failed.err, testing::HasSubstr("an I/O thread ran out of memory: the run was stopped"));
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir.path() / "out")) folders.push_back(e.path());
  // The run picks its folder's name itself, so the test lists what is there. This is an ASSERT
  // because folders[0] is read next.
  ASSERT_EQ(folders.size(), 1u);
  const fs::path run = folders[0];
  // Every row is exported, none of them crawled; the journal stays open.
  const std::string master = slurp(run / "enriched_master.csv");
  EXPECT_EQ(lineCount(master), static_cast<size_t>(kSites) + 1);
  // No row may have the status OK, or a site was crawled despite the failure.
  EXPECT_EQ(master.find(",OK,"), std::string::npos);
  // A journal without the completion mark is what leaves the run open to the resume below.
  EXPECT_EQ(slurp(run / "journal.jsonl").find("\"complete\""), std::string::npos);

  // With memory enough again the resume crawls every site.
  std::vector<std::string> resume = {"--resume", run.string(), "--cacert", caFile, "--dns", dns};
  // The network options are passed again for the second process, while the input list, the page
  // count and the output folder are not.
  for (const auto& rule : web.ConnectTo()) {
    resume.push_back("--connect-to");
    resume.push_back(rule);
  }
  // The empty environment list leaves out the failing allocator; runCli still adds the same data
  // and state folders.
  const Outcome resumed = runCli(resume, dir.path(), {});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  const std::string after = slurp(run / "enriched_master.csv");
  // Still 41 lines, not 81: the resume replaces the earlier export instead of adding to it.
  EXPECT_EQ(lineCount(after), static_cast<size_t>(kSites) + 1);
  EXPECT_EQ(static_cast<int>(std::count(after.begin(), after.end(), '@')), kSites) << after;
}

// A listener that takes connections and never answers: every fetch waits
// until the run is stopped.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. If any step fails, port_ stays 0, which the test checks before using it.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Nothing calls accept: the system completes connections from the backlog by itself, and 128
    // places are plenty for the five sites. A client thus connects and then waits for an answer.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 128) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The progress line's thread runs out of memory at its first line (five
// seconds in, stderr being a file) while every site keeps its fetch waiting:
// only the stop that failure makes ends the run.
TEST(CliThreadFailure, TheProgressThreadOutOfMemoryStopsTheRun) {
  ScratchDir dir("progress-oom");
  // Has to stay in scope until runCli returns, because its destructor closes the socket the
  // fetches wait on.
  SilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  constexpr int kSites = 5;
  const fs::path input = dir.path() / "domains.txt";
  {
    std::ofstream in(input);
    for (int i = 0; i < kSites; ++i) in << "quiet" << i << ".oom.test\n";
  }
  fs::create_directories(dir.path() / "out");
  const std::string dns = "127.0.0.1:" + std::to_string(enricher::testing::unusedLoopbackPort(SOCK_DGRAM));
  // The empty first two parts of the --connect-to rule match any host and port, so every fetch
  // reaches the silent listener. The 60 s timeout is far beyond the five seconds to the first
  // progress line, so fetches do not end by themselves first.
  const Outcome r = runCli({"--workers", "8", "--pages", "1", "--timeout", "60", "--out",
                            (dir.path() / "out").string(), "--dns", dns, "--connect-to",
                            "::127.0.0.1:" + std::to_string(silent.Port()), input.string()},
                           dir.path(),
                           {std::string("LD_PRELOAD=") + GW_THREAD_ALLOC_FAILURE, "GW_FAIL_ALLOC_THREAD=gw-progress"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("GW-E319"));
  EXPECT_THAT(r.err, testing::HasSubstr("the progress line's thread ran out of memory: the run was stopped"));
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir.path() / "out")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  // The stopped run still exports all five sites, which with the header makes six lines.
  EXPECT_EQ(lineCount(slurp(folders[0] / "enriched_master.csv")), static_cast<size_t>(kSites) + 1);
}

#endif  // GW_THREAD_ALLOC_FAILURE

}  // namespace
