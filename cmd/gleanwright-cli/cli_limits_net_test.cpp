// The runner under a small limit on open files: every live site still comes
// out "OK", and the user hears that the worker count was lowered.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enricher/testing/dns_server.h"
#include "enricher/testing/scratch_dir.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/wait_for.h"
#include "enricher/testing/web_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enricher::testing::ScratchDir;
using enricher::testing::slurp;
using enricher::testing::TestCA;
using enricher::testing::TestWebServer;

struct RunOutcome {
  int status = -1;  // exit status, -signal when killed by one
  std::string out, err;
};

// Runs the runner with soft and hard RLIMIT_NOFILE set to fileLimit, so the
// runner cannot raise it, reading stdinText; killed after patience.
RunOutcome runLimited(const std::vector<std::string>& args, const std::string& stdinText,
                      const fs::path& dir, rlim_t fileLimit, std::chrono::seconds patience) {
  // Plain files stand in for pipes: the runner can write any amount without blocking while the
  // parent only waits. The temporary stream below closes at the end of its statement, so the input
  // is on disk before the fork.
  const fs::path in = dir / "stdin.txt", out = dir / "stdout.txt", err = dir / "stderr.txt";
  std::ofstream(in) << stdinText;
  // Everything the child needs is made before the fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> storage = args;
  // argv and envp hold pointers into bin, storage and envStore, so those must not be changed or go
  // out of scope before execve.
  std::string bin = GW_CLI_BINARY;
  std::vector<char*> argv{bin.data()};
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = {"GLEANWRIGHT_DATA_DIR=" + (dir / "data").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited data folder is left out, so the one under the test's folder is the only entry
    // and the user's own settings play no part.
    if (std::string_view(*e).rfind("GLEANWRIGHT_DATA_DIR=", 0) != 0) envStore.emplace_back(*e);
  }
  const std::string inPath = in.string(), outPath = out.string(), errPath = err.string();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(inPath.c_str(), O_RDONLY);
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The exit codes tell a failed setup apart: 126 for the files, 125 for the limit, 127 for
    // execve. _exit leaves without running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (i < 0 || o < 0 || e < 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (int fd = 3; fd < 4096; ++fd) close(fd);  // only what the runner opens itself counts
    rlimit rl{fileLimit, fileLimit};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(125);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  RunOutcome r;
  // The output files are read only after the wait, when the runner can no longer be writing to
  // them.
  r.status = enricher::testing::WaitFor(pid, patience, "gleanwright-cli");
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Asks for 1024 workers where only 256 files may be open, with 300 sites, so there are more sites
// than descriptors. The worker count has to come down without costing a single site its result.
TEST(CliLimits, SmallOpenFileLimitLeavesEveryLiveSiteOK) {
  ScratchDir dir("fdlimit");
  TestCA ca;
  const std::string caFile = (dir.path() / "ca.pem").string();
  ASSERT_TRUE(ca.WriteCertFile(caFile));
  TestWebServer web(ca);
  web.SetCertificate("*.lim.test", ca.Issue({"*.lim.test"}));
  constexpr int kSites = 300;
  std::string input;
  for (int i = 0; i < kSites; ++i) {
    const std::string host = "site" + std::to_string(i) + ".lim.test";
    // Each site has three linked pages, matching "--pages 3", so a crawl needs several requests
    // per site.
    web.SetPage(host, "/",
                "<html><head><title>" + host + "</title></head><body>"
                "<a href=\"/contact\">Contact</a> <a href=\"/about\">About</a></body></html>");
    web.SetPage(host, "/contact", "<html><body>Write to hello@" + host + "</body></html>");
    web.SetPage(host, "/about", "<html><body>About " + host + "</body></html>");
    input += host + "\n";
  }
  fs::create_directories(dir.path() / "out");
  // An unused local port is given as the DNS server, which keeps the alias lookup on this machine.
  const std::string dns = "127.0.0.1:" + std::to_string(enricher::testing::unusedLoopbackPort(SOCK_DGRAM));
  std::vector<std::string> args = {"--jsonl", "--quiet", "--workers", "1024", "--pages", "3",
                                   "--timeout", "20", "--out", (dir.path() / "out").string(),
                                   "--cacert", caFile, "--dns", dns};
  // The host names exist in no real DNS; these rules lead their connections to the test server.
  for (const auto& rule : web.ConnectTo()) {
    args.push_back("--connect-to");
    args.push_back(rule);
  }
  args.push_back("-");

  RunOutcome r = runLimited(args, input, dir.path(), 256, 240s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, testing::HasSubstr("Workers lowered from 1024 to "));
  EXPECT_THAT(r.err, testing::HasSubstr("the limit of 256 open files allows no more"));

  int records = 0, ok = 0;
  std::vector<std::string> notOK;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Parsing with exceptions off returns a discarded value for a bad line, so the assertion below
    // can print the line itself.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ++records;
    if (j.value("status", "") == "OK") {
      ++ok;
    } else if (notOK.size() < 5) {
      // Keeps at most five failures, enough to show the cause without flooding the report.
      notOK.push_back(j.value("domain", "") + ": " + j.value("note", ""));
    }
  }
  // Checked apart from the OK count, so a record that never came out is told from a site that
  // failed.
  EXPECT_EQ(records, kSites);
  EXPECT_EQ(ok, kSites) << testing::PrintToString(notOK);
}

}  // namespace
