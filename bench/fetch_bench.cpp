// Throughput of the shared HTTP client against curl's own parallel mode.
//
// A child process serves small HTML pages over HTTP and HTTPS on loopback for
// thousands of distinct host names (one wildcard certificate from a test CA),
// so nearly every fetch opens a new connection, as bulk enrichment does. Each
// measured run is a process of its own, so its CPU time and peak memory come
// from wait4: our client with N workers (with and without the shared CA
// store), and `curl --parallel --parallel-max N` fetching the same addresses.
// The trust bundle is the system's bundle plus the test CA, so loading it
// costs what it costs in real use; curl is also run with the test CA alone,
// the cost of a store that is loaded once.
//
//   fetch_bench [--urls N] [--workers 8,64,256] [--schemes https,http] [--curl PATH|none]
//   fetch_bench --memory
//
// --memory prints instead what the client's parts hold: the resident memory
// an I/O loop adds (a client of 16 loops against one of 1), and what an idle
// connection adds (200 distinct hosts fetched one after another, each
// connection kept in the pool), over HTTP and over HTTPS.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enricher/crawl/crawler.h"
#include "enricher/testing/test_certs.h"
#include "enricher/testing/web_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using enricher::testing::CertKey;
using enricher::testing::TestCA;
using enricher::testing::TestRequest;
using enricher::testing::TestResponse;
using enricher::testing::TestWebServer;

struct Figures {
  double wall = 0;      // seconds
  double cpu = 0;       // user + system seconds
  long maxRssKb = 0;
  int ok = 0;
};

double cpuOf(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

std::string page(int i) {
  std::string body = "<!doctype html><html><head><title>Site " + std::to_string(i) +
                     "</title><meta name=\"description\" content=\"A small page\"></head><body>";
  for (int k = 0; k < 20; ++k)
    body += "<p>Paragraph " + std::to_string(k) + " with <a href=\"/contact\">contact</a> and info@example.test</p>";
  return body + "</body></html>";
}

// Runs fn in a child process; fn returns the number of good fetches, which
// goes back through a pipe. The child's CPU time and peak memory come from wait4.
template <class Fn>
Figures inChild(Fn fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int ok = fn();
    if (write(fds[1], &ok, sizeof ok) != sizeof ok) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f.ok, sizeof f.ok) != sizeof f.ok) f.ok = -1;
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpuOf(ru);
  f.maxRssKb = ru.ru_maxrss;
  return f;
}

Figures runOurs(const std::vector<std::string>& urls, int workers, const std::string& caFile,
                const std::vector<std::string>& connectTo, bool share) {
  return inChild([&] {
    enricher::HTTPClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.caFile = caFile;
    o.connectTo = connectTo;
    o.shareCAStore = share;
    auto client = enricher::NewHTTPClient(o);
    std::atomic<size_t> next{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < urls.size();) {
          auto r = enricher::fetchWithRetry(std::stop_token{}, *client, urls[i], false);
          if (!r.err && r.page->StatusCode == 200 && !r.page->Body.empty()) ok++;
        }
      });
    }
    for (auto& t : pool) t.join();
    return ok.load();
  });
}

Figures runCurl(const std::string& curl, const std::vector<std::string>& urls, int workers,
                const std::string& caFile, const std::vector<std::string>& connectTo,
                const std::string& dir) {
  std::string cfg = dir + "/curl-" + std::to_string(workers) + ".cfg";
  {
    std::ofstream out(cfg);
    for (const auto& u : urls) out << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
  }
  std::string codes = dir + "/curl-codes.txt";
  Figures f = inChild([&] {
    std::vector<std::string> args = {curl, "--silent", "--no-progress-meter", "--parallel", "--parallel-max", std::to_string(workers),
                                     "--cacert", caFile, "--compressed", "-H", "Accept-Encoding: gzip, deflate",
                                     "--max-time", "30", "--write-out", "%{http_code}\\n", "--config", cfg};
    for (const auto& c : connectTo) {
      args.push_back("--connect-to");
      args.push_back(c);
    }
    pid_t pid = fork();
    if (pid == 0) {
      if (std::freopen(codes.c_str(), "w", stdout) == nullptr ||
          std::freopen("/dev/null", "w", stderr) == nullptr)
        _exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(curl.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(codes);
    int ok = 0;
    std::string line;
    while (std::getline(in, line)) ok += line == "200";
    return ok;
  });
  return f;
}

long residentKb() {
  long pages = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Each figure in a child of its own, so that one's freed memory is not
// another's baseline.
void printMemory(const std::string& caFile, const std::vector<std::string>& connectTo, const std::vector<int>& ports) {
  constexpr int kIdle = 200;
  auto perLoop = inChild([&] {
    enricher::HTTPClientOptions o;
    o.caFile = caFile;
    o.ioThreads = 1;
    auto one = enricher::NewHTTPClient(o);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long before = residentKb();
    o.ioThreads = 16;
    auto more = enricher::NewHTTPClient(o);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return static_cast<int>((residentKb() - before) * 1024 / 16);
  });
  std::printf("memory per I/O loop        %7.1f KB\n", perLoop.ok / 1024.0);
  for (bool tls : {false, true}) {
    auto idle = inChild([&] {
      enricher::HTTPClientOptions o;
      o.caFile = caFile;
      o.connectTo = connectTo;
      o.ioThreads = 1;
      auto client = enricher::NewHTTPClient(o);
      auto fetch = [&](int i) {
        std::string url = std::string(tls ? "https" : "http") + "://idle" + std::to_string(i) + ".bench.test:" +
                          std::to_string(ports[2 * (i % 16) + (tls ? 1 : 0)]) + "/";
        return enricher::fetchWithRetry(std::stop_token{}, *client, url, false);
      };
      // A first round leaves the allocator's and libraries' one-off costs
      // behind; the second round's connections are the ones measured.
      for (int i = 0; i < 8; ++i) fetch(-1 - i);
      long before = residentKb();
      for (int i = 0; i < kIdle; ++i) fetch(i);
      return static_cast<int>((residentKb() - before) * 1024 / kIdle);
    });
    std::printf("memory per idle %-5s conn %7.1f KB\n", tls ? "HTTPS" : "HTTP", idle.ok / 1024.0);
  }
}

void print(const char* scheme, const char* who, int workers, size_t n, const Figures& f, double refRate) {
  double rate = f.ok > 0 ? f.ok / f.wall : 0;
  std::printf("%-5s %-28s %4d  %6d/%-6zu %9.0f %12.1f %10.1f", scheme, who, workers, f.ok, n, rate,
              f.cpu / std::max<size_t>(n, 1) * 1e6, f.maxRssKb / 1024.0);
  if (refRate > 0) std::printf("   %5.2f", rate / refRate);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 3000;
  std::vector<int> workerSets = {8, 64, 256};
  std::string curl = "/usr/bin/curl";
  std::vector<std::string> schemes = {"https", "http"};
  bool memory = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--memory") == 0) memory = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--urls") n = std::atoi(argv[i + 1]);
    if (a == "--curl") curl = argv[i + 1];
    if (a == "--schemes") {
      schemes.clear();
      std::stringstream ss(argv[i + 1]);
      for (std::string w; std::getline(ss, w, ',');) schemes.push_back(w);
    }
    if (a == "--workers") {
      workerSets.clear();
      std::stringstream ss(argv[i + 1]);
      for (std::string w; std::getline(ss, w, ',');) workerSets.push_back(std::atoi(w.c_str()));
    }
  }

  std::string dir = (std::filesystem::temp_directory_path() / ("gw-fetch-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  TestCA ca;
  std::string oneCA = dir + "/test-ca.pem";
  std::string bundle = dir + "/system-plus-test-ca.pem";
  ca.WriteCertFile(oneCA);
  {
    std::ifstream sys("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream all;
    all << sys.rdbuf() << ca.CertPem();
    std::ofstream(bundle) << all.str();
  }

  // The server runs in its own process so that its work is not counted.
  std::fflush(stdout);
  // Several servers on their own ports: libcurl files connections by the
  // address it connects to, so one loopback port would put every cached
  // connection in one list that each new transfer scans.
  constexpr int kServers = 16;
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    std::vector<std::string> pages;
    for (int i = 0; i < 64; ++i) pages.push_back(page(i));
    CertKey wildcard = ca.Issue({"*.bench.test"});
    std::vector<std::unique_ptr<TestWebServer>> webs;
    std::vector<int> ports;
    for (int k = 0; k < kServers; ++k) {
      webs.push_back(std::make_unique<TestWebServer>(ca, 96));
      webs.back()->SetCertificate("*.bench.test", wildcard);
      webs.back()->Handle("*", "*", [pages](const TestRequest& q) {
        TestResponse r;
        r.body = pages[q.host.size() % pages.size()];
        return r;
      });
      ports.push_back(webs.back()->HTTPPort());
      ports.push_back(webs.back()->HTTPSPort());
    }
    ssize_t want = static_cast<ssize_t>(ports.size() * sizeof(int));
    if (write(ready[1], ports.data(), static_cast<size_t>(want)) != want) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  std::vector<int> ports(2 * kServers);
  ssize_t want = static_cast<ssize_t>(ports.size() * sizeof(int));
  if (read(ready[0], ports.data(), static_cast<size_t>(want)) != want) return 1;
  // Every name, whatever its port, goes to 127.0.0.1 on that port.
  std::vector<std::string> connectTo = {"::127.0.0.1:"};
  if (memory) {
    printMemory(oneCA, connectTo, ports);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
  }

  std::printf("fetches of distinct hosts over loopback, %d per run; CPU and memory of the fetching process\n", n);
  std::printf("%-5s %-28s %4s  %13s %9s %12s %10s   %s\n", "", "client", "N", "ok", "fetch/s", "CPU us/fetch",
              "peak MiB", "ours/curl");
  std::fflush(stdout);
  int run = 0;
  const bool withCurl = curl != "none";
  for (const std::string& schemeName : schemes) {
    const char* scheme = schemeName.c_str();
    bool tls = schemeName == "https";
    for (int w : workerSets) {
      auto urls = [&](const char* tag) {
        std::vector<std::string> u;
        for (int i = 0; i < n; ++i)
          u.push_back(std::string(scheme) + "://" + tag + std::to_string(run) + "-" + std::to_string(i) +
                      ".bench.test:" + std::to_string(ports[2 * (i % kServers) + (tls ? 1 : 0)]) + "/");
        run++;
        return u;
      };
      double ref = 0;
      if (withCurl) {
        Figures curlSys = runCurl(curl, urls("c"), w, bundle, connectTo, dir);
        ref = curlSys.ok > 0 ? curlSys.ok / curlSys.wall : 0;
        print(scheme, tls ? "curl (system bundle)" : "curl", w, n, curlSys, 0);
        if (tls) print(scheme, "curl (one-cert bundle)", w, n, runCurl(curl, urls("d"), w, oneCA, connectTo, dir), 0);
      }
      print(scheme, "gleanwright (shared store)", w, n, runOurs(urls("g"), w, bundle, connectTo, true), ref);
      if (tls) print(scheme, "gleanwright (store per conn)", w, n, runOurs(urls("s"), w, bundle, connectTo, false), ref);
    }
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
