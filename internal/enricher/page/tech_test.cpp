/*
 * Checks the shape of the signature table and the detection results, largely by comparing the
 * automaton with a plain search for each marker. Hand-written cases pin the evidence rules, while
 * the comparisons draw their markers from the table, so new rows are covered without new cases.
 * Short texts exercise the single walk, long ones the four-part scan, and fed pieces the tail kept
 * between calls. Random input comes from fixed seeds, so a failure can be repeated.
 */
#include "enricher/page/tech.h"
#include "enricher/page/tech_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace enricher {
namespace {

using Names = std::vector<std::string>;

TEST(TechTable, ShapeAndMarkers) {
  const auto& rows = techSignatures();
  // Adding or removing a row means updating this count and its category's count below: 12 + 18 +
  // 16 + 10 + 17 = 73.
  ASSERT_EQ(rows.size(), 73u);
  std::set<std::string_view> names;
  std::map<TechCategory, int> perCategory;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TechSignature& r = rows[i];
    names.insert(r.name);
    ++perCategory[r.category];
    // Rows are grouped by category in the order of kTechCategories.
    if (i > 0 && r.category != rows[i - 1].category) {
      auto prev = std::find(kTechCategories.begin(), kTechCategories.end(), rows[i - 1].category);
      // The next category must be the direct successor in kTechCategories, so none can be skipped
      // or come back later.
      EXPECT_EQ(*(prev + 1), r.category) << r.name;
    }
    for (const auto* list : {&r.bodyMarkers, &r.headerMarkers, &r.cookieMarkers, &r.cnameMarkers}) {
      for (std::string_view m : *list) {
        // find reports an empty marker in any text while the automaton never does, so the two
        // searches would disagree.
        EXPECT_FALSE(m.empty()) << r.name;
        for (char c : m) EXPECT_FALSE(c >= 'A' && c <= 'Z') << r.name << ": " << m;
      }
    }
  }
  // Three fewer than the rows, because Cloudflare, CloudFront and Fastly have two rows each.
  EXPECT_EQ(names.size(), 70u);
  EXPECT_EQ(perCategory[kCatEcommerce], 12);
  EXPECT_EQ(perCategory[kCatCMS], 18);
  EXPECT_EQ(perCategory[kCatMarketing], 16);
  EXPECT_EQ(perCategory[kCatAnalytics], 10);
  EXPECT_EQ(perCategory[kCatInfra], 17);
}

struct TechCase {
  std::string name;
  std::string text;
  // nullopt is passed on as a null pointer, which is a different input from an empty map.
  std::optional<HeaderMap> headers;
  std::string cname;
  Names all;
  bool ecommerce = false, shopify = false, wordpress = false;
};

TEST(DetectTech, Evidence) {
  // In "values are joined" the header text becomes "php/8.2 plesklin", which contains plesklin. In
  // "byte order" ASP.NET comes before Akamai because S is 83 and k is 107, and cPanel is last
  // because lower-case letters sort after upper-case ones.
  const TechCase cases[] = {
      {"nothing", "", std::nullopt, "", {}},
      {"wordpress body", "<link href=\"/wp-content/themes/x.css\">", std::nullopt, "", {"WordPress"},
       false, false, true},
      {"woocommerce is a shop, not wordpress", "/plugins/woocommerce/", std::nullopt, "",
       {"WooCommerce"}, true},
      {"shopify", "cdn.shopify.com/s/files", std::nullopt, "", {"Shopify"}, true, true},
      {"server cloudflare once", "", HeaderMap{{"Server", {"cloudflare"}}}, "", {"Cloudflare"}},
      {"cf-ray and server still once", "",
       HeaderMap{{"Server", {"cloudflare"}}, {"Cf-Ray", {"8a1b2c3d4e-AMS"}}}, "", {"Cloudflare"}},
      {"header names ignore case", "", HeaderMap{{"x-magento-tags", {"cat_p"}}}, "", {"Magento"}, true},
      {"empty presence header", "", HeaderMap{{"X-Magento-Tags", {""}}}, "", {}},
      {"pingback without xmlrpc", "", HeaderMap{{"X-Pingback", {"https://x.test/ping"}}}, "", {}},
      {"pingback with xmlrpc", "", HeaderMap{{"X-Pingback", {"https://x.test/XMLRPC.php"}}}, "",
       {"WordPress"}, false, false, true},
      {"values are joined", "", HeaderMap{{"X-Powered-By", {"PHP/8.2", "PleskLin"}}}, "", {"Plesk"}},
      {"shopify cookie", "",
       HeaderMap{{"Set-Cookie", {"a=1; Path=/", "_shopify_y=abc; Path=/"}}}, "", {"Shopify"}, true, true},
      {"cookie markers need headers", "_shopify_y=abc laravel_session=1", std::nullopt, "", {}},
      {"cname", "", std::nullopt, "shops.myshopify.com", {"Shopify"}, true, true},
      {"cname akamai", "", HeaderMap{}, "www.acme.com.edgekey.net", {"Akamai"}},
      {"cpanel port", "<a href=\"https://acme.com:2083/\">", std::nullopt, "", {"cPanel"}},
      {"body is case-sensitive", "/WP-CONTENT/", std::nullopt, "", {}},
      {"byte order", "__viewstate", HeaderMap{{"X-Akamai-Transformed", {"9"}}, {"Server", {"cPanel"}}},
       "", {"ASP.NET", "Akamai", "cPanel"}},
  };
  for (const TechCase& c : cases) {
    const HeaderMap* h = c.headers ? &*c.headers : nullptr;
    techSignals got = DetectTech(c.text, h, c.cname);
    EXPECT_EQ(got.TechAll, c.all) << c.name;
    EXPECT_EQ(got.IsEcommerce, c.ecommerce) << c.name;
    EXPECT_EQ(got.IsShopify, c.shopify) << c.name;
    EXPECT_EQ(got.IsWordPress, c.wordpress) << c.name;
    // Equality covers the category lists too, which the cases do not spell out.
    EXPECT_EQ(got, detectTechByDefinition(c.text, h, c.cname)) << c.name;
  }
}

TEST(DetectTech, SplitsByCategory) {
  // Four names come from the body, and Netlify comes from the CNAME, where netlify.app is a
  // substring of x.netlify.app.
  techSignals got = DetectTech("cdn.shopify.com /wp-content/ _learnq googletagmanager.com/gtm.js",
                               nullptr, "x.netlify.app");
  EXPECT_EQ(got.TechAll, (Names{"Google Tag Manager", "Klaviyo", "Netlify", "Shopify", "WordPress"}));
  EXPECT_EQ(got.TechEcommerce, Names{"Shopify"});
  EXPECT_EQ(got.TechCMS, Names{"WordPress"});
  EXPECT_EQ(got.TechMarketing, Names{"Klaviyo"});
  EXPECT_EQ(got.TechAnalytics, Names{"Google Tag Manager"});
  EXPECT_EQ(got.TechInfra, Names{"Netlify"});
}

// The one-pass marker search must agree with one search per marker: every
// marker alone, overlapping and prefix-sharing markers, and random texts
// built from marker pieces.
TEST(DetectTech, OnePassAgreesWithPerMarkerSearch) {
  std::vector<std::string> markers;
  for (const auto& r : techSignatures()) {
    for (std::string_view m : r.bodyMarkers) markers.emplace_back(m);
  }
  std::vector<std::string> texts = {"", "x", "static1.squarespace.com/static/", "connect.facebook.net/",
                                    "gtag('config'gtag(\"config\"", "data-v-svelte-"};
  for (const std::string& m : markers) {
    texts.push_back(m);
    texts.push_back("xx" + m.substr(0, m.size() - 1) + "yy");  // all but the last byte
    // The marker without its first byte runs straight into the whole marker, which tests the step
    // from a partial match to a real one.
    texts.push_back(m.substr(1) + m);
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 300; ++i) {
    std::string t;
    int pieces = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) {
      const std::string& m = markers[rng() % markers.size()];
      // Both ends range from 0 to the full length, so a slice can be empty, partial or whole.
      size_t a = rng() % (m.size() + 1), b = rng() % (m.size() + 1);
      if (a > b) std::swap(a, b);
      t += (rng() % 3 == 0) ? m : m.substr(a, b - a);
      // The extra byte can have any value, including those that occur in no marker and share class
      // 0. Twelve pieces of at most 39 bytes make 468, so these texts stay in the single walk for
      // fewer than 4096 bytes.
      if (rng() % 2) t += static_cast<char>(rng() % 256);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(DetectTech(t, nullptr, ""), detectTechByDefinition(t, nullptr, "")) << t;
  }
}

// Long texts are scanned in parts: a marker across a part boundary, or at
// either end of the text, must still be seen.
TEST(DetectTech, LongTextPartBoundaries) {
  std::mt19937 rng(99);
  // 8195 bytes is enough for the four-part scan and no multiple of 4: parts start 2048 bytes
  // apart, and the last one takes the 3 bytes left over.
  std::string filler(8 * 1024 + 3, ' ');
  // The literal has 17 characters, so its terminating zero is never picked.
  for (char& c : filler) c = "abcdefghij <>/=\"'"[rng() % 17];
  std::vector<std::string_view> markers;
  for (const auto& r : techSignatures()) {
    for (std::string_view m : r.bodyMarkers) markers.push_back(m);
  }
  const size_t part = filler.size() / 4;
  for (std::string_view m : markers) {
    // A 13-byte marker is placed at 0, 2042, 4095, 6132 and 8182. The middle three cross the
    // boundaries at 2048, 4096 and 6144: near the middle of the marker, after its first byte and
    // before its last.
    for (size_t at : {size_t{0}, part - m.size() / 2, 2 * part - 1, 3 * part - m.size() + 1,
                      filler.size() - m.size()}) {
      std::string t = filler;
      // Replacing as many bytes as the marker has keeps the length, and so the part boundaries,
      // unchanged.
      t.replace(at, m.size(), m);
      techSignals fast = DetectTech(t, nullptr, "");
      ASSERT_EQ(fast, detectTechByDefinition(t, nullptr, "")) << m << " at " << at;
      // Two searches that both found nothing would pass the comparison above, so a result is
      // required as well.
      ASSERT_FALSE(fast.TechAll.empty()) << m << " at " << at;
    }
  }
}

// Fed in pieces, the scanner finds what DetectTech finds over the pieces
// joined: every marker cut at each of its bytes, in short and long pieces,
// and pieces shorter than a marker.
TEST(TechScanner, PiecesAgreeWithTheJoinedText) {
  std::mt19937 rng(7);
  std::string filler(5000, ' ');
  for (char& c : filler) c = "abcdefghij <>/=\"'"[rng() % 17];
  // Finish combines this evidence with the body flags: Nginx comes from the header and Shopify
  // from the CNAME in each run.
  HeaderMap headers{{"Server", {"nginx"}}};
  for (const auto& r : techSignatures()) {
    for (std::string_view m : r.bodyMarkers) {
      // Cuts at 0 and at the full length leave the marker whole, right beside the joint.
      for (size_t cut = 0; cut <= m.size(); ++cut) {
        // The filler adds up to 4999 bytes, so scanning this piece can take either the single walk
        // or the four-part path.
        const std::string before = filler.substr(0, rng() % filler.size()) + std::string(m.substr(0, cut));
        const std::string after = std::string(m.substr(cut)) + filler.substr(0, rng() % 50);
        // The empty piece in the second split checks that Feed then keeps its tail.
        std::vector<std::vector<std::string>> splits = {{before, after}, {before, "", after}};
        // One byte at a time across the joint.
        std::vector<std::string> bytes = {before.substr(0, before.size() - std::min(before.size(), size_t{3}))};
        // The last three bytes of before, or fewer if it is shorter, are fed one by one together
        // with after, so a marker can be spread over many pieces.
        const std::string joint = before.substr(bytes[0].size()) + after;
        for (char c : joint) bytes.emplace_back(1, c);
        splits.push_back(bytes);
        for (const auto& pieces : splits) {
          // Flags are never cleared, so each split needs a fresh scanner.
          TechScanner scan;
          std::string joined;
          for (const std::string& p : pieces) {
            scan.Feed(p);
            joined += p;
          }
          techSignals got = scan.Finish(&headers, "x.myshopify.com");
          ASSERT_EQ(got, DetectTech(joined, &headers, "x.myshopify.com")) << m << " cut at " << cut;
          ASSERT_FALSE(got.TechAll.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace enricher
