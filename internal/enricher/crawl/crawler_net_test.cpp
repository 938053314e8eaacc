#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "enricher/crawl/crawler.h"
#include "enricher/testing/dns_server.h"
#include "enricher/testing/fault_server.h"
#include "enricher/testing/loopback_web_fixture.h"
#include "enricher/testing/web_server.h"

namespace enricher {
namespace {

using namespace std::chrono_literals;
using testing::FaultConn;
using testing::FaultServer;
using testing::TestRequest;
using testing::TestResponse;

std::string htmlPage(const std::string& title, const std::vector<std::string>& links,
                     const std::string& extra = "") {
  std::string b = "<!doctype html><html lang=\"en\"><head><title>" + title + "</title></head><body>";
  for (const auto& l : links) b += "<a href=\"" + l + "\">link</a>\n";
  return b + extra + "</body></html>";
}

class CrawlNetTest : public testing::LoopbackWebTest {
 protected:
  // A client whose extra rules come before the shared ones.
  static std::shared_ptr<HTTPClient> crawlClient(const std::vector<std::string>& rules = {},
                                                 std::chrono::milliseconds timeout = 10s) {
    HTTPClientOptions o = options(timeout);
    o.connectTo.insert(o.connectTo.begin(), rules.begin(), rules.end());
    return NewHTTPClient(o);
  }
  static EnrichOptions crawlOptions(std::shared_ptr<HTTPClient> c, int maxPages = 4) {
    EnrichOptions o;
    o.Client = std::move(c);
    o.MaxPages = maxPages;
    o.SkipCNAME = true;
    return o;
  }
  static std::string closedRule(const std::string& host, int port) {
    return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(closed_);
  }
};

TEST_F(CrawlNetTest, MergesWhatEveryPageYields) {
  const std::string host = "acme.test";
  web_->SetPage(host, "/",
                htmlPage("Acme Widgets", {"/contact", "/Contact/", "/about", "/blog/post-1"},
                         "<p>Write to jane@acme.test or sales@acme.test, call +1 (415) 555-0100.</p>"
                         "<script src=\"/WP-Content/themes/x.js\"></script>"));
  web_->SetPage(host, "/contact",
                htmlPage("Contact Acme", {},
                         "<p>Call +1 415 555 0100 or +44 20 7946 0958, mail jane@acme.test or "
                         "bob@partner.test</p><form action=\"/send\" method=\"post\"><input name=\"email\">"
                         "<textarea name=\"message\"></textarea><button>Send</button></form>"));
  web_->SetPage(host, "/about",
                htmlPage("About", {}, "<p>support@acme.test</p><script src=\"https://JS.Stripe.COM/v3\"></script>"));
  testing::TestDNS dns({"--host-record=shops.myshopify.com,127.0.0.1", "--cname=acme.test,shops.myshopify.com"});

  EnrichOptions o = crawlOptions(crawlClient());
  o.SkipCNAME = !dns.Running();
  o.DNSServer = dns.Address();
  DomainResult r = EnrichDomain(std::stop_token{}, host, o);

  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.HTTPStatus, 200);
  EXPECT_EQ(r.FinalURL, "https://acme.test/");
  EXPECT_TRUE(r.HasSSL);
  EXPECT_EQ(r.SSLIssuer, "Gleanwright Test Org");
  EXPECT_GT(r.SSLExpiryDays, 80);
  // home, /contact, /about; /Contact/ is a third scored link (so no
  // fallbacks) but shares /contact's key.
  EXPECT_EQ(r.PagesCrawled, 3);
  EXPECT_EQ(web_->Hits(host, "/contact"), 1);
  EXPECT_EQ(web_->Hits(host, "/Contact/"), 0);
  EXPECT_EQ(web_->Hits(host, "/contact-us"), 0);
  EXPECT_EQ(web_->Hits(host, "/blog/post-1"), 0);

  EXPECT_EQ(r.Title, "Acme Widgets");  // the home page's title wins
  EXPECT_EQ(r.Language, "en");
  EXPECT_EQ(r.AllEmails, (std::vector<std::string>{"jane@acme.test", "sales@acme.test", "support@acme.test",
                                                   "bob@partner.test"}));
  EXPECT_EQ(r.Phones.size(), 2u) << "one number in two spellings counts once";
  EXPECT_EQ(r.Phones.front(), "+1 (415) 555-0100") << "the first spelling wins";
  EXPECT_EQ(r.ContactForms, std::vector<std::string>{"https://acme.test/contact"});
  // Markers count in any letter case, on the home page and on the others.
  EXPECT_TRUE(r.IsWordPress);
  EXPECT_THAT(r.TechEcommerce, ::testing::Contains("Stripe"));
  if (dns.Running()) {
    EXPECT_TRUE(r.IsShopify) << "from the canonical name";
  }
  EXPECT_EQ(r.Note, buildSummaryNote(r));
  EXPECT_NE(r.Note.find("4 email, 2 phone, form"), std::string::npos) << r.Note;

  // Every kept contact names the first page that showed it, the home page first.
  const std::string home = "https://acme.test/", contact = "https://acme.test/contact",
                    about = "https://acme.test/about";
  EXPECT_EQ(r.Provenance, (std::vector<ContactSource>{
                              {"business email", "jane@acme.test", home},
                              {"business email", "bob@partner.test", contact},
                              {"role email", "sales@acme.test", home},
                              {"role email", "support@acme.test", about},
                              {"phone", "+1 (415) 555-0100", home},
                              {"phone", "+44 20 7946 0958", contact},
                              {"contact form", contact, contact},
                          }));
}

// UTF-16 units of Latin-1 text.
std::string utf16(std::string_view latin1, bool bigEndian) {
  std::string out;
  for (char c : latin1) {
    out.push_back(bigEndian ? '\0' : c);
    out.push_back(bigEndian ? c : '\0');
  }
  return out;
}

// Pages in UTF-16 are read, and scanned for technologies, as their text.
TEST_F(CrawlNetTest, ReadsPagesInUTF16) {
  const std::string host = "cafe.test";
  web_->Handle(host, "/", [](const TestRequest&) {
    TestResponse r;
    r.contentType = "text/html; charset=utf-16";
    r.body = "\xFF\xFE" + utf16(htmlPage("Caf\xE9 Dupont", {"/contact"},
                                          "<script src=\"/wp-content/themes/x.js\"></script>"), false);
    return r;
  });
  web_->Handle(host, "/contact", [](const TestRequest&) {
    TestResponse r;
    r.contentType = "text/html; charset=UTF-16BE";
    r.body = utf16(htmlPage("Contact", {}, "<p>Call +1 (415) 555-0100</p>"), true);
    return r;
  });
  DomainResult r = EnrichDomain(std::stop_token{}, host, crawlOptions(crawlClient()));
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.Title, "Caf\xC3\xA9 Dupont");
  EXPECT_EQ(r.PagesCrawled, 2);
  EXPECT_EQ(r.Phones, std::vector<std::string>{"+1 (415) 555-0100"});
  EXPECT_TRUE(r.IsWordPress);
}

// Candidates are requested as their links wrote them, escapes kept: a page
// the site knows only under its escaped name is reached, and an escaped "/"
// is not a path separator.
TEST_F(CrawlNetTest, CandidatesAreRequestedAsWritten) {
  testing::FaultServer site;  // records the request target as it arrived
  const std::vector<std::string> links = {"/Contact%20Us.html", "/team%2Fabout", "/Kontakt Form"};
  site.Handle("/", [&](FaultConn& c) {
    c.Send(FaultServer::Response(200, {{"Content-Type", "text/html"}}, htmlPage("Escapes", links)));
  });
  for (const char* target : {"/Contact%20Us.html", "/team%2Fabout", "/Kontakt%20Form"}) {
    site.Handle(target, [](FaultConn& c) { c.Send(FaultServer::Response(200, {}, "<p>page</p>")); });
  }
  EnrichOptions o = crawlOptions(crawlClient({site.ConnectTo("escaped.test")}));
  o.BaseURLOverride = "http://escaped.test";
  DomainResult r = EnrichDomain(std::stop_token{}, "escaped.test", o);
  EXPECT_EQ(r.PagesCrawled, 4);
  for (const char* target : {"/Contact%20Us.html", "/team%2Fabout", "/Kontakt%20Form"}) {
    EXPECT_EQ(site.Hits(target), 1) << target;
  }
  EXPECT_EQ(site.Hits("/team/about"), 0);
  EXPECT_EQ(site.Hits("/contact"), 0) << "three scored links: no fallback addresses";
}

TEST_F(CrawlNetTest, HomeOverPlainHTTPWhenHTTPSFails) {
  web_->SetPage("plainonly.test", "/", htmlPage("Plain", {}));
  auto c = crawlClient({closedRule("plainonly.test", 443)});
  DomainResult r = EnrichDomain(std::stop_token{}, "plainonly.test", crawlOptions(c));
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.FinalURL.rfind("http://", 0), 0u) << r.FinalURL;
  EXPECT_FALSE(r.HasSSL);
  EXPECT_EQ(r.SSLExpiryDays, -1);
}

TEST_F(CrawlNetTest, BothSchemesFailingReportTheHTTPSError) {
  web_->SetCertificate("dead.test", testing::TestCA::SelfSigned({"dead.test"}));
  auto c = crawlClient({closedRule("dead.test", 80)});
  DomainResult r = EnrichDomain(std::stop_token{}, "dead.test", crawlOptions(c));
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(r.Note, "Unreachable (TLS)");
  EXPECT_EQ(r.SSLExpiryDays, -1);
  EXPECT_EQ(r.PagesCrawled, 0);
}

TEST_F(CrawlNetTest, StopWhileHTTPSHangsGivesStoppedWithoutFallback) {
  // TLS to a server that never answers the handshake.
  auto c = crawlClient({"stall.test:443:127.0.0.1:" + std::to_string(fault_->Port())}, 30s);
  web_->SetPage("stall.test", "/", "plain page");
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  DomainResult r = EnrichDomain(src.get_token(), "stall.test", crawlOptions(c));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the stop aborts the handshake (timeout 30 s)";
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(r.Note, "Stopped");
  EXPECT_EQ(web_->Hits("stall.test", "/"), 0) << "no plain-HTTP attempt after a stop";
}

TEST_F(CrawlNetTest, PageBudget) {
  const std::vector<std::string> links = {"/contact", "/about", "/team", "/company", "/support",
                                          "/help", "/imprint", "/legal", "/privacy", "/terms",
                                          "/locations", "/offices", "/quote", "/demo", "/book"};
  auto c = crawlClient();
  struct Case {
    int maxPages;
    int crawled;
  } cases[] = {{1, 1}, {0, 4}, {-3, 4}, {5, 5}, {20, 12}};
  int i = 0;
  for (const auto& cs : cases) {
    std::string host = "budget" + std::to_string(i++) + ".test";
    web_->SetPage(host, "/", htmlPage("Budget", links));
    for (const auto& l : links) web_->SetPage(host, l, htmlPage("Page", {}));
    DomainResult r = EnrichDomain(std::stop_token{}, host, crawlOptions(c, cs.maxPages));
    EXPECT_EQ(r.PagesCrawled, cs.crawled) << cs.maxPages;
    int fetched = 0;
    for (const auto& l : links) fetched += web_->Hits(host, l);
    EXPECT_EQ(fetched, cs.crawled - 1) << cs.maxPages;
  }
}

TEST_F(CrawlNetTest, FallbackAddressesOnlyWhenFewLinksScored) {
  auto c = crawlClient();
  web_->SetPage("two.test", "/", htmlPage("Two", {"/about", "/team", "/blog"}));
  web_->SetPage("two.test", "/about", "a");
  web_->SetPage("two.test", "/team", "t");
  web_->SetPage("two.test", "/contact", "gone", 404);
  web_->SetPage("two.test", "/contact-us", "c");
  DomainResult two = EnrichDomain(std::stop_token{}, "two.test", crawlOptions(c));
  EXPECT_EQ(two.PagesCrawled, 4);
  EXPECT_EQ(web_->Hits("two.test", "/contact"), 1) << "a 404 page is skipped and does not count";
  EXPECT_EQ(web_->Hits("two.test", "/contact-us"), 1);
  EXPECT_EQ(web_->Hits("two.test", "/about"), 1);

  web_->SetPage("three.test", "/", htmlPage("Three", {"/about", "/team", "/company"}));
  for (const char* p : {"/about", "/team", "/company"}) web_->SetPage("three.test", p, "x");
  DomainResult three = EnrichDomain(std::stop_token{}, "three.test", crawlOptions(c));
  EXPECT_EQ(three.PagesCrawled, 4);
  EXPECT_EQ(web_->Hits("three.test", "/contact"), 0);
}

// Failed candidates do not use the page budget, but each can cost a whole
// timeout (three with retries): after as many failures as the budget, the
// walk ends, fallback addresses included.
TEST_F(CrawlNetTest, FailedCandidatesEndTheWalkAfterTheBudget) {
  struct Case {
    const char* name;
    int maxPages;
    int links;             // /contact/p01 ... in walk order (equal scores, equal lengths)
    const char* outcomes;  // per link: 'o' 200, 'n' 404, 's' 503, 'l' a redirect loop
    int crawled;
    int fetchedLinks;      // links requested, each at most once
    std::vector<std::string> fallbacksFetched;
  } cases[] = {
      {"all links 404", 4, 20, "nnnnnnnnnnnnnnnnnnnn", 1, 4, {}},
      {"all links fail to fetch", 3, 12, "llllllllllll", 1, 3, {}},
      {"failures between pages", 4, 10, "onnonnoooo", 3, 6, {}},
      {"server errors", 3, 8, "sosssooo", 2, 4, {}},
      {"fallbacks count as candidates", 2, 0, "", 1, 0, {"/contact", "/contact-us"}},
      {"fallbacks after failed links", 4, 2, "nn", 1, 2, {"/contact", "/contact-us"}},
  };
  auto c = crawlClient();
  int i = 0;
  for (const auto& cs : cases) {
    const std::string host = "failing" + std::to_string(i++) + ".test";
    std::vector<std::string> links;
    for (int k = 1; k <= cs.links; ++k) {
      char path[32];
      std::snprintf(path, sizeof path, "/contact/p%02d", k);
      links.push_back(path);
    }
    web_->SetPage(host, "/", htmlPage("Failing", links));
    for (int k = 0; k < cs.links; ++k) {
      switch (cs.outcomes[k]) {
        case 'o': web_->SetPage(host, links[k], htmlPage("Fine", {})); break;
        case 'n': web_->SetPage(host, links[k], "gone", 404); break;
        case 's': web_->SetPage(host, links[k], "busy", 503); break;
        case 'l': web_->SetPage(host, links[k], "", 302, {{"Location", links[k]}}); break;
      }
    }
    for (const char* f : {"/contact", "/contact-us", "/about"}) web_->SetPage(host, f, "gone", 404);

    DomainResult r = EnrichDomain(std::stop_token{}, host, crawlOptions(c, cs.maxPages));
    EXPECT_EQ(r.Status, "OK") << cs.name;
    EXPECT_EQ(r.PagesCrawled, cs.crawled) << cs.name;
    int fetched = 0;
    for (int k = 0; k < cs.links; ++k) {
      const int hits = web_->Hits(host, links[k]);
      EXPECT_LE(hits, 1) << cs.name << " " << links[k];
      if (hits > 0) {
        ++fetched;
        EXPECT_LT(k, cs.fetchedLinks) << cs.name << ": " << links[k] << " was fetched out of order";
      }
    }
    EXPECT_EQ(fetched, cs.fetchedLinks) << cs.name;
    for (const char* f : {"/contact", "/contact-us", "/about"}) {
      const bool want = std::find(cs.fallbacksFetched.begin(), cs.fallbacksFetched.end(), f) !=
                        cs.fallbacksFetched.end();
      EXPECT_EQ(web_->Hits(host, f), want ? 1 : 0) << cs.name << " " << f;
    }
  }
}

// A home page that redirects into the user's network leaves the domain
// unreachable; neither it nor the fallback pages are fetched there.
TEST_F(CrawlNetTest, HomeRedirectIntoPrivateNetworkIsUnreachable) {
  const std::string target = "http://127.0.0.1:" + std::to_string(web_->HTTPPort());
  web_->SetPage("lure.test", "/", "", 302, {{"Location", target + "/"}});
  web_->SetPage("lure.test", "/contact", htmlPage("Contact", {}));
  const size_t before = web_->Requests().size();
  DomainResult r = EnrichDomain(std::stop_token{}, "lure.test", crawlOptions(crawlClient()));
  EXPECT_EQ(r.Status, "Unreachable");
  EXPECT_EQ(r.Note, "Unreachable");
  EXPECT_EQ(r.PagesCrawled, 0);
  const std::vector<TestRequest> all = web_->Requests();
  for (size_t i = before; i < all.size(); ++i) {
    EXPECT_EQ(all[i].host, "lure.test") << all[i].host << all[i].path;
  }
  EXPECT_EQ(web_->Hits("lure.test", "/"), 2) << "the HTTPS home page, then the plain one";
}

TEST_F(CrawlNetTest, RedirectBackHomeCountsAgain) {
  web_->SetPage("back.test", "/", htmlPage("Back", {"/contact", "/about"}, "<p>info@back.test</p>"));
  web_->SetPage("back.test", "/contact", "", 302, {{"Location", "/"}});
  web_->SetPage("back.test", "/about", htmlPage("About", {}));
  DomainResult r = EnrichDomain(std::stop_token{}, "back.test", crawlOptions(crawlClient()));
  // home, /contact (landing on the home page again), /about; the fallbacks
  // /contact and /about are known, /contact-us is 404.
  EXPECT_EQ(r.PagesCrawled, 3);
  EXPECT_EQ(web_->Hits("back.test", "/"), 2);
  EXPECT_EQ(r.AllEmails, std::vector<std::string>{"info@back.test"});
}

TEST_F(CrawlNetTest, ErrorStatusHomeIsReachable) {
  web_->SetPage("err.test", "/", htmlPage("Oops", {"/contact"}, "<p>help@err.test</p>"), 500);
  web_->SetPage("err.test", "/contact", htmlPage("Contact", {}));
  DomainResult r = EnrichDomain(std::stop_token{}, "err.test", crawlOptions(crawlClient(), 2));
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.HTTPStatus, 500);
  EXPECT_EQ(r.Note, "HTTP 500");
  EXPECT_EQ(r.PagesCrawled, 2);
  EXPECT_EQ(r.AllEmails, std::vector<std::string>{"help@err.test"});
}

TEST_F(CrawlNetTest, BaseURLOverrideSkipsLookupAndFallback) {
  web_->SetPage("override.test", "/", htmlPage("Override", {}));
  // A resolver that never answers would cost the whole lookup deadline.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EnrichOptions o = crawlOptions(crawlClient());
  o.SkipCNAME = false;
  o.DNSServer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  o.BaseURLOverride = "http://override.test//";
  DomainResult r = EnrichDomain(std::stop_token{}, "whatever.test", o);
  char query[512];
  EXPECT_LT(::recv(fd, query, sizeof query, MSG_DONTWAIT), 0) << "the resolver got a query";
  ::close(fd);
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.FinalURL, "http://override.test/");

  o.BaseURLOverride = "http://closed.test";
  DomainResult down = EnrichDomain(std::stop_token{}, "whatever.test", o);
  EXPECT_EQ(down.Note, "Unreachable (Refused)");
  EXPECT_EQ(web_->Hits("whatever.test", "/"), 0) << "no fallback with an override";
}

TEST_F(CrawlNetTest, StopDuringWalkKeepsPagesSoFar) {
  // The stop comes once the walk has asked for /contact, so the home page is
  // in hand; /contact is held until the test ends and /about never asked for.
  // The server's thread may still be leaving the handler after the test, so
  // what they share is owned by both.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, release = false;
  };
  auto hold = std::make_shared<Hold>();
  web_->SetPage("slow.test", "/", htmlPage("Slow", {"/contact", "/about"}, "<p>hi@slow.test</p>"));
  web_->Handle("slow.test", "/contact", [hold](const TestRequest&) {
    std::unique_lock<std::mutex> lock(hold->mu);
    hold->asked = true;
    hold->cv.notify_all();
    hold->cv.wait_for(lock, 60s, [&] { return hold->release; });
    TestResponse r;
    r.body = "late";
    return r;
  });
  web_->SetPage("slow.test", "/about", "about");
  std::stop_source src;
  std::thread stopper([&] {
    std::unique_lock<std::mutex> lock(hold->mu);
    if (hold->cv.wait_for(lock, 60s, [&] { return hold->asked || hold->release; })) src.request_stop();
  });
  DomainResult r = EnrichDomain(src.get_token(), "slow.test", crawlOptions(crawlClient()));
  {
    std::lock_guard<std::mutex> lock(hold->mu);
    hold->release = true;
  }
  hold->cv.notify_all();
  stopper.join();
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.PagesCrawled, 1);
  EXPECT_EQ(r.AllEmails, std::vector<std::string>{"hi@slow.test"});
  EXPECT_EQ(web_->Hits("slow.test", "/about"), 0);
}

}  // namespace
}  // namespace enricher
