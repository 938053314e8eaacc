#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "enricher/crawl/crawler.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/loopback_web_fixture.h"
#include "enricher/testing/scripted_dns.h"
#include "enricher/testing/web_server.h"

namespace enricher {
namespace {

using testing::FaultServer;

// The redirect policy also judges where a hop's connection went: once a
// fetch began at a public address, a hop that connects to a private one is
// refused before its request is sent. A public address exists here only in a
// network namespace of the test's own (ctest runs this suite in one, see
// testing/in_netns.sh); elsewhere the suite is skipped.
class PrivatePeerNetTest : public testing::LoopbackWebTest {
 protected:
  static constexpr const char* kPublicAddress = "203.0.113.7";

  void SetUp() override {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPublicAddress, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      GTEST_SKIP() << kPublicAddress << " is not on a local interface; run in its own network namespace";
    }
    ASSERT_EQ(::listen(listen_, 16), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  void TearDown() override {
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (listen_ >= 0) ::close(listen_);
  }

  // Plain HTTP on the public address: /to-X redirects to http://X/landed,
  // /landed answers "landed".
  void serve() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = head.find(' ');
      const std::string path = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      std::string reply;
      if (path.rfind("/to-", 0) == 0) {
        reply = FaultServer::Response(302, {{"Location", "http://" + path.substr(4) + "/landed"}}, "");
      } else {
        reply = FaultServer::Response(200, {}, "landed");
      }
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }

  std::shared_ptr<HTTPClient> publicClient() {
    HTTPClientOptions o = options();
    const std::string to = std::string(kPublicAddress) + ":" + std::to_string(port_);
    o.connectTo.insert(o.connectTo.begin(), {"public.test:80:" + to, "public2.test:80:" + to});
    return NewHTTPClient(o);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread server_;
};

TEST_F(PrivatePeerNetTest, HopThatConnectsIntoAPrivateNetworkIsRefused) {
  web_->SetPage("inside.test", "/landed", "inside");
  auto c = publicClient();

  FetchResult in = fetchWithRetry(std::stop_token{}, *c, "http://public.test/to-inside.test", true);
  EXPECT_FALSE(in.page);
  EXPECT_EQ(in.err.kind, FetchError::Kind::kPrivateNetwork) << in.err.text;
  EXPECT_EQ(web_->Hits("inside.test", "/landed"), 0) << "the request never reached the private address";

  FetchResult out = fetchWithRetry(std::stop_token{}, *c, "http://public.test/to-public2.test", true);
  ASSERT_FALSE(out.err) << out.err.text;
  EXPECT_EQ(out.page->Body, "landed");
  EXPECT_EQ(out.page->FinalURL.String(), "http://public2.test/landed");

  // A crawl of the public site keeps none of the private one's pages.
  DomainResult r = EnrichDomain(std::stop_token{}, "public.test", [&] {
    EnrichOptions o;
    o.Client = c;
    o.SkipCNAME = true;
    o.BaseURLOverride = "http://public.test/to-inside.test";
    return o;
  }());
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(web_->Hits("inside.test", "/landed"), 0);
}

// Whether the system's resolver asks 127.0.0.1 alone, as testing/in_netns.sh
// sets it up: only then do names resolve through the test's own server.
bool resolverIsLocal() {
  std::ifstream in("/etc/resolv.conf");
  int servers = 0;
  bool local = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("nameserver", 0) != 0) continue;
    ++servers;
    local = line == "nameserver 127.0.0.1";
  }
  return servers == 1 && local;
}

std::string htmlPage(const std::string& title, const std::vector<std::string>& links,
                     const std::string& extra = "") {
  std::string b = "<!doctype html><html lang=\"en\"><head><title>" + title + "</title></head><body>";
  for (const auto& l : links) b += "<a href=\"" + l + "\">link</a>\n";
  return b + extra + "</body></html>";
}

// Once the first connection of a crawl reached a public address, no page of
// it reaches the user's own network: not a same-site link whose name resolves
// there, not a redirect in any of the forms an address can take, not the
// plain-HTTP fallback or a later page of a name that answers with a public
// address first and with 127.0.0.1 after. Names resolve through the test's
// own server on 127.0.0.1:53, which in_netns.sh makes the system's resolver;
// the user's network is 127.0.0.1 and ::1, whose servers must see no request.
TEST_F(PrivatePeerNetTest, CrawlThatBeganOnAPublicAddressStaysOnPublicOnes) {
  if (!resolverIsLocal()) GTEST_SKIP() << "the system's resolver is not this namespace's 127.0.0.1";
  const std::string pub = kPublicAddress;
  using Answers = std::vector<std::string>;
  std::map<std::string, Answers> script;
  script["site.test"] = Answers{pub};
  script["www.site.test"] = Answers{"127.0.0.1"};
  // The alias lookup and the HTTPS attempt get the public address, the next
  // lookups the user's network.
  script["rebind.test"] = script["late.test"] = Answers{pub, pub, "127.0.0.1"};
  // Nothing listens on this public address: its HTTPS attempt is refused.
  script["closed.test"] = Answers{"203.0.113.8", "203.0.113.8", "127.0.0.1"};
  testing::ScriptedDNS dns(std::move(script), 53);
  ASSERT_TRUE(dns.Running()) << "cannot bind 127.0.0.1:53";
  testing::TestWebServer site(*ca_, 16, pub, 80, 443);
  testing::TestWebServer siteAlt(*ca_, 4, pub, 8082, 0);
  testing::TestWebServer lo(*ca_, 4, "127.0.0.1", 80, 443);
  testing::TestWebServer loAlt(*ca_, 4, "127.0.0.1", 8081, 0);
  testing::TestWebServer lo6(*ca_, 4, "::1", 80, 443);
  const std::string secret = htmlPage("Intranet", {}, "<p>ops@intranet.example, +1 415 555 0100</p>");
  for (testing::TestWebServer* s : {&lo, &loAlt, &lo6}) s->SetPage("*", "*", secret);
  auto privateRequests = [&] { return lo.Requests().size() + loAlt.Requests().size() + lo6.Requests().size(); };
  siteAlt.SetPage("site.test", "/about", htmlPage("Team", {}, "<p>team@site.test</p>"));
  site.SetPage("late.test", "/", htmlPage("Late", {"http://late.test/contact"}));
  site.SetPage("late.test", "/contact", "<p>late@site.test</p>");
  // Its HTTPS attempt fails, so the crawl falls back to plain HTTP.
  site.SetCertificate("rebind.test", testing::TestCA::SelfSigned({"rebind.test"}));
  site.SetPage("rebind.test", "*", htmlPage("Rebind", {"/contact"}, "<p>rebind@site.test</p>"));

  struct Row {
    const char* name;
    std::string domain;    // the crawl's
    std::string page;      // the page that must be refused (or fetched)
    std::string redirect;  // where site.test's /contact redirects, when set
    bool fetched;
  };
  const std::string home = "https://site.test/contact";
  const std::vector<Row> rows = {
      {"www link on another port, resolving to loopback", "site.test", "http://www.site.test:8081/contact", "", false},
      {"www link over HTTP", "site.test", "http://www.site.test/contact", "", false},
      {"www link over HTTPS", "site.test", "https://www.site.test/contact", "", false},
      {"public page of the site on another port", "site.test", "http://site.test:8082/about", "", true},
      {"name rebinding before the HTTP fallback", "rebind.test", "http://rebind.test/", "", false},
      {"name rebinding after a refused HTTPS attempt", "closed.test", "http://closed.test/", "", false},
      {"name rebinding before a later page", "late.test", "http://late.test/contact", "", false},
      {"redirect to a name resolving to loopback", "site.test", home, "http://www.site.test:8081/x", false},
      {"redirect to 127.0.0.1", "site.test", home, "http://127.0.0.1/", false},
      {"redirect to 127.0.0.1 over HTTPS", "site.test", home, "https://127.0.0.1/", false},
      {"redirect to 127.0.0.1:8081", "site.test", home, "http://127.0.0.1:8081/", false},
      {"redirect to 127.1", "site.test", home, "http://127.1/", false},
      {"redirect to decimal 127.0.0.1", "site.test", home, "http://2130706433/", false},
      {"redirect to hex 127.0.0.1", "site.test", home, "http://0x7f000001/", false},
      {"redirect to octal 127.0.0.1", "site.test", home, "http://0177.0.0.1/", false},
      {"redirect to 0.0.0.0", "site.test", home, "http://0.0.0.0/", false},
      {"redirect to 10/8", "site.test", home, "http://10.0.0.1/", false},
      {"redirect to 172.16/12", "site.test", home, "http://172.16.0.1/", false},
      {"redirect to 192.168/16", "site.test", home, "http://192.168.0.1/", false},
      {"redirect to 169.254/16", "site.test", home, "http://169.254.169.254/latest/meta-data/", false},
      {"redirect to 100.64/10", "site.test", home, "http://100.64.0.1/", false},
      {"redirect to ::1", "site.test", home, "http://[::1]/", false},
      {"redirect to fc00::/7", "site.test", home, "http://[fd00::1]/", false},
      {"redirect to fe80::/10", "site.test", home, "http://[fe80::1]/", false},
      {"redirect to IPv4-mapped loopback", "site.test", home, "http://[::ffff:127.0.0.1]/", false},
      {"redirect to NAT64 loopback", "site.test", home, "http://[64:ff9b::7f00:1]/", false},
      {"redirect to localhost", "site.test", home, "http://localhost/", false},
      {"redirect to LOCALHOST.", "site.test", home, "http://LOCALHOST./", false},
      {"redirect to a name under localhost", "site.test", home, "http://app.localhost:8081/", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    site.SetPage("site.test", "/", htmlPage("Site", {row.page}));
    if (row.redirect.empty()) {
      site.SetPage("site.test", "/contact", "not found", 404);
    } else {
      site.SetPage("site.test", "/contact", "", 302, {{"Location", row.redirect}});
    }
    HTTPClientOptions co;
    co.caFile = *caFile_;
    co.timeout = std::chrono::seconds(5);
    auto c = NewHTTPClient(co);  // a client of its own, so that every row looks its names up anew
    EnrichOptions o;
    o.Client = c;
    o.DNSServer = "127.0.0.1:53";
    DomainResult r = EnrichDomain(std::stop_token{}, row.domain, o);
    if (row.domain == "rebind.test" || row.domain == "closed.test") {
      EXPECT_EQ(r.Status, "Unreachable");
      EXPECT_EQ(r.Note, row.domain == "rebind.test" ? "Unreachable (TLS)" : "Unreachable (Refused)")
          << "the HTTPS attempt's error is the one reported";
    } else {
      EXPECT_EQ(r.Status, "OK") << r.Note;
      EXPECT_EQ(r.PagesCrawled, row.fetched ? 2 : 1);
    }
    EXPECT_THAT(r.AllEmails, ::testing::Not(::testing::Contains("ops@intranet.example")));
    EXPECT_TRUE(r.Phones.empty());
    if (row.fetched) {
      EXPECT_THAT(r.AllEmails, ::testing::Contains("team@site.test"));
    }
    EXPECT_EQ(privateRequests(), 0u);
    if (!row.fetched) {
      // The page alone, fetched as a crawl held to public addresses does.
      PeerScope held{true, true};
      FetchResult f = fetchWithRetry(std::stop_token{}, *c, row.page, true, &held);
      EXPECT_EQ(f.err.kind, FetchError::Kind::kPrivateNetwork) << f.err.text;
      EXPECT_EQ(privateRequests(), 0u);
    }
  }
  EXPECT_GE(dns.Queries("rebind.test"), 3) << "the name never rebound";
  EXPECT_GE(dns.Queries("late.test"), 3) << "the name never rebound";
  EXPECT_GE(dns.Queries("closed.test"), 3) << "the name never rebound";
}

}  // namespace
}  // namespace enricher
