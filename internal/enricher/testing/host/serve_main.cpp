// gw-loopback-server [--both-schemes] COMMAND...
//
// Serves the test site "fetch.test" over HTTP and HTTPS on 127.0.0.1 with a certificate
// from a CA made now, runs COMMAND with the ports and the CA file in its environment
// and exits with COMMAND's status. A command that exits 0 without having fetched
// anything (with --both-schemes: without having fetched over both schemes) fails too,
// so a test that quietly skipped cannot pass.
//
// Environment given to COMMAND:
//   GW_TEST_HOST        the site's name
//   GW_TEST_HTTP_PORT   HTTP port on 127.0.0.1
//   GW_TEST_HTTPS_PORT  HTTPS port on 127.0.0.1
//   GW_TEST_CA_FILE     the CA certificate (PEM) as a Windows path on Wine's Z: drive
//   GW_TEST_CA_UNIX     the same file as a Unix path
//   GW_TEST_OTHER_CA_FILE  a CA certificate that vouches for nothing the server shows
//   GW_TEST_FAULT_HTTP_PORT   the faulty answers of fetch_faults.h for "fault.test"
//   GW_TEST_FAULT_HTTPS_PORT  over plain TCP and over TLS, on 127.0.0.1

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "enricher/testing/fault_server.h"
#include "enricher/testing/fetch_faults.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/web_server.h"

namespace {

constexpr const char* kHost = "fetch.test";

std::string windowsPath(const std::string& unixPath) {
  std::string out = "Z:";
  for (char c : unixPath) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool bothSchemes = false;
  if (argc > 1 && std::string(argv[1]) == "--both-schemes") {
    bothSchemes = true;
    ++first;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--both-schemes] COMMAND...\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  using enricher::testing::TestCA;
  using enricher::testing::TestWebServer;

  char tmpl[] = "/tmp/gw-loopback-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  const std::string caFile = (dir / "ca.pem").string();

  TestCA ca("Gleanwright Test Org", "Gleanwright Test Root");
  if (!ca.WriteCertFile(caFile)) {
    std::fprintf(stderr, "cannot write %s\n", caFile.c_str());
    return 2;
  }
  TestCA other("Gleanwright Other Org", "Gleanwright Other Root");
  const std::string otherFile = (dir / "other-ca.pem").string();
  if (!other.WriteCertFile(otherFile)) {
    std::fprintf(stderr, "cannot write %s\n", otherFile.c_str());
    return 2;
  }
  TestWebServer server(ca);
  server.SetPage(kHost, "/", "<html><title>loopback</title><body>hello from loopback</body></html>");
  server.SetPage(kHost, "/missing", "gone", 404);
  enricher::testing::FaultServer faultPlain;
  enricher::testing::FaultServer faultTLS(ca.Issue({"fault.test"}));
  enricher::testing::AddFetchFaults(faultPlain);
  enricher::testing::AddFetchFaults(faultTLS);

  // The command's environment is made here and handed to posix_spawnp: the
  // server's threads are running, so this process neither changes its own
  // environment nor forks.
  std::vector<std::string> env = {
      std::string("GW_TEST_HOST=") + kHost,
      "GW_TEST_HTTP_PORT=" + std::to_string(server.HTTPPort()),
      "GW_TEST_HTTPS_PORT=" + std::to_string(server.HTTPSPort()),
      "GW_TEST_CA_FILE=" + windowsPath(caFile),
      "GW_TEST_CA_UNIX=" + caFile,
      "GW_TEST_OTHER_CA_FILE=" + windowsPath(otherFile),
      "GW_TEST_FAULT_HTTP_PORT=" + std::to_string(faultPlain.Port()),
      "GW_TEST_FAULT_HTTPS_PORT=" + std::to_string(faultTLS.Port())};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "GW_TEST_", 8) != 0) envp.push_back(*e);
  }
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = 127;
  pid_t child = -1;
  if (int err = posix_spawnp(&child, argv[first], nullptr, nullptr, argv + first, envp.data()); err != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[first], std::strerror(err));
  } else {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int plain = 0, secure = 0;
  for (const auto& r : server.Requests()) (r.tls ? secure : plain)++;
  std::printf("gw-loopback-server: %d HTTP and %d HTTPS requests served\n", plain, secure);
  if (rc == 0 && (bothSchemes ? plain == 0 || secure == 0 : plain + secure == 0)) {
    std::fprintf(stderr, "gw-loopback-server: the command passed without fetching what it should\n");
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
