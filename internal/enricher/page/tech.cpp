/*
 * Finds which technologies a site uses by testing the rows of a constant signature table against
 * page text, response headers, cookies and a CNAME. The body markers of all rows are compiled once
 * into an automaton, so one walk over a text leaves one flag per marker id. The row rules live in
 * a single template that takes the body test as a callable; the one-shot call, the piecewise
 * scanner and the marker-by-marker search differ in the callable they pass. Row indexes link the
 * table to the compiled marker lists, so both must come from the same table.
 */
#include "enricher/page/tech.h"
#include "enricher/page/tech_test_util.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace enricher {
namespace {

// A row's position is its identity: detect passes the index to the body test, which uses it to
// look up rowMarkers. A row holds one header name, so a technology known by two headers needs two
// rows with the same name, as Cloudflare has for CF-Ray and for Server. Markers are lower-case
// because the header text they are compared with is lower-cased first; the header names themselves
// may have any case.
std::vector<TechSignature> buildTable() {
  // Columns: name, category, body markers, header, header value markers,
  // cookie markers, CNAME markers.
  return {
      // E-commerce
      {"Shopify", kCatEcommerce,
       {"shopify.theme", "shopify-payment-button", "cdn.shopify.com", "myshopify.com"},
       "X-Shopify-Stage", {}, {"_shopify_s=", "_shopify_y="},
       {"myshopify.com", "shops.myshopify.com"}},
      {"WooCommerce", kCatEcommerce,
       {"/plugins/woocommerce/", "wc-blocks", "wc-add-to-cart", "woocommerce-js",
        "woocommerce-general-css"},
       "", {}, {"woocommerce_cart_hash", "woocommerce_items_in_cart"}, {}},
      {"Magento", kCatEcommerce,
       {"mage/cookies", "text/x-magento-init", "mage/translate", "/static/frontend/"},
       "X-Magento-Tags", {}, {"mage-cache-sessid"}, {}},
      {"BigCommerce", kCatEcommerce,
       {"stencil-utils", "cdn11.bigcommerce.com", "bigcommerce.com/s-"},
       "X-Bc-Storefront-Type", {}, {}, {"mybigcommerce.com"}},
      {"PrestaShop", kCatEcommerce,
       {"var prestashop =", "/themes/classic/assets/", "content=\"prestashop"},
       "", {}, {"prestashop-"}, {}},
      {"Squarespace Commerce", kCatEcommerce,
       {"squarespace-commerce", "sqs-add-to-cart-button", "static1.squarespace.com/static/"},
       "", {}, {}, {}},
      {"Wix Stores", kCatEcommerce, {"wixstores", "wix-ecom", "stores-app"}, "", {}, {}, {}},
      {"Stripe", kCatEcommerce, {"stripe-js", "js.stripe.com", "checkout.stripe.com"}, "", {}, {}, {}},
      {"PayPal", kCatEcommerce, {"paypal-buttons", "paypal.com/sdk/js", "paypalobjects.com"},
       "", {}, {}, {}},
      {"Klarna", kCatEcommerce, {"klarna-placement", "x.klarnacdn.net", "js.klarna.com"},
       "", {}, {}, {}},
      {"Square", kCatEcommerce, {"web.squarecdn.com", "js.squareup.com", "square.site"},
       "", {}, {}, {}},
      {"Braintree", kCatEcommerce, {"braintree-web", "js.braintreegateway.com"}, "", {}, {}, {}},

      // CMS & Framework
      {"WordPress", kCatCMS, {"/wp-content/", "/wp-includes/", "wp-json", "content=\"wordpress"},
       "X-Pingback", {"xmlrpc.php"}, {}, {"wpengine.com", "wpenginepowered.com"}},
      {"Webflow", kCatCMS,
       {"data-wf-site", "content=\"webflow\"", "assets.website-files.com", "uploads-ssl.webflow.com"},
       "", {}, {}, {"proxy-ssl.webflow.com", "webflow.io"}},
      {"Wix", kCatCMS, {"wix-warmup-data", "static.wixstatic.com", "static.parastorage.com"},
       "X-Wix-Request-Id", {}, {}, {"wixdns.net"}},
      {"Squarespace", kCatCMS, {"sqs-block", "static1.squarespace.com", "squarespace-cdn.com"},
       "Server", {"squarespace"}, {}, {"ext-cust.squarespace.com"}},
      {"Drupal", kCatCMS, {"drupal-settings-json", "/sites/default/files/", "content=\"drupal"},
       "X-Drupal-Cache", {}, {}, {}},
      {"Joomla", kCatCMS, {"content=\"joomla!", "/media/jui/", "/components/com_"}, "", {}, {}, {}},
      {"Ghost", kCatCMS, {"content=\"ghost", "ghost-portal", "/ghost/api/"},
       "X-Ghost-Cache-Status", {}, {}, {}},
      {"Next.js", kCatCMS, {"/_next/static/", "__next_data__", "next-head-count"},
       "X-Powered-By", {"next.js"}, {}, {}},
      {"Nuxt", kCatCMS, {"/_nuxt/", "__nuxt__", "window.__nuxt"}, "", {}, {}, {}},
      {"React", kCatCMS, {"data-reactroot", "data-reactid", "react-dom", "__react_devtools"},
       "", {}, {}, {}},
      {"Vue.js", kCatCMS, {"data-v-", "__vue__", "vue.runtime", "vue.global"}, "", {}, {}, {}},
      {"Angular", kCatCMS, {"ng-version=", "ng-app=", "angular.min.js"}, "", {}, {}, {}},
      {"Svelte", kCatCMS, {"svelte-", "__sveltekit"}, "", {}, {}, {}},
      {"Laravel", kCatCMS, {}, "", {}, {"laravel_session="}, {}},
      {"Django", kCatCMS, {"csrfmiddlewaretoken"}, "", {}, {"csrftoken=", "django_"}, {}},
      {"Ruby on Rails", kCatCMS, {"csrf-param", "rails-ujs", "turbo-frame"},
       "X-Powered-By", {"phusion passenger"}, {}, {}},
      {"ASP.NET", kCatCMS, {"__viewstate", "__dopostback"}, "X-Powered-By", {"asp.net"},
       {"asp.net_sessionid="}, {}},
      {"Astro", kCatCMS, {"astro-island", "content=\"astro"}, "", {}, {}, {}},

      // Marketing & CRM
      {"HubSpot", kCatMarketing,
       {"hbspt.forms", "js.hs-scripts.com", "js.hsforms.net", "js.hs-analytics.net",
        "js.hs-banner.com"},
       "", {}, {"hubspotutk="}, {}},
      {"Klaviyo", kCatMarketing, {"_learnq", "static.klaviyo.com", "klaviyo.com/onsite"},
       "", {}, {}, {}},
      {"Mailchimp", kCatMarketing,
       {"chimpstatic.com", "list-manage.com/subscribe", "downloads.mailchimp.com"}, "", {}, {}, {}},
      {"ActiveCampaign", kCatMarketing, {"trackcmp.net", "activehosted.com"}, "", {}, {}, {}},
      {"Intercom", kCatMarketing, {"intercomsettings", "widget.intercom.io", "js.intercomcdn.com"},
       "", {}, {}, {}},
      {"Zendesk", kCatMarketing,
       {"static.zdassets.com", "assets.zendesk.com", "zendesk.com/embeddable"}, "", {}, {}, {}},
      {"Crisp", kCatMarketing, {"$crisp", "client.crisp.chat"}, "", {}, {}, {}},
      {"Drift", kCatMarketing, {"drift.load", "js.driftt.com"}, "", {}, {}, {}},
      {"Tawk.to", kCatMarketing, {"tawk_api", "embed.tawk.to"}, "", {}, {}, {}},
      {"Freshdesk", kCatMarketing, {"widget.freshworks.com", "wchat.freshchat.com"}, "", {}, {}, {}},
      {"Calendly", kCatMarketing, {"assets.calendly.com", "calendly.com/"}, "", {}, {}, {}},
      {"Salesforce/Pardot", kCatMarketing,
       {"pi.pardot.com", "force.com/embeddedservice", "salesforce.com/servlet"}, "", {}, {}, {}},
      {"Marketo", kCatMarketing, {"mktoforms2", "munchkin.marketo.net"}, "", {}, {}, {}},
      {"Brevo", kCatMarketing,
       {"sibautomation.com", "sibforms.com", "conversations-widget.brevo.com"}, "", {}, {}, {}},
      {"LiveChat", kCatMarketing, {"__lc.license", "cdn.livechatinc.com"}, "", {}, {}, {}},
      {"Gorgias", kCatMarketing, {"config.gorgias.chat", "gorgias.com"}, "", {}, {}, {}},

      // Analytics & Ads
      {"Google Analytics 4", kCatAnalytics,
       {"gtag('config'", "gtag(\"config\"", "googletagmanager.com/gtag/js",
        "google-analytics.com/g/collect"},
       "", {}, {}, {}},
      {"Google Tag Manager", kCatAnalytics,
       {"googletagmanager.com/gtm.js", "googletagmanager.com/ns.html"}, "", {}, {}, {}},
      {"Meta Pixel", kCatAnalytics,
       {"fbq('init'", "fbq(\"init\"", "connect.facebook.net/en_us/fbevents.js",
        "connect.facebook.net/"},
       "", {}, {}, {}},
      {"TikTok Pixel", kCatAnalytics, {"ttq.load", "analytics.tiktok.com"}, "", {}, {}, {}},
      {"LinkedIn Insight", kCatAnalytics,
       {"_linkedin_partner_id", "snap.licdn.com/li.lms-analytics"}, "", {}, {}, {}},
      {"Hotjar", kCatAnalytics, {"hjsettings", "static.hotjar.com"}, "", {}, {}, {}},
      {"Microsoft Clarity", kCatAnalytics, {"clarity.ms/tag/"}, "", {}, {}, {}},
      {"Segment", kCatAnalytics, {"cdn.segment.com/analytics.js"}, "", {}, {}, {}},
      {"Plausible", kCatAnalytics, {"plausible.io/js/"}, "", {}, {}, {}},
      {"PostHog", kCatAnalytics,
       {"us.i.posthog.com", "eu.i.posthog.com", "app.posthog.com/static/array.js"}, "", {}, {}, {}},

      // Infra & CDN
      {"Cloudflare", kCatInfra, {}, "CF-Ray", {}, {}, {"cdn.cloudflare.net", "cloudflaressl.com"}},
      {"Cloudflare", kCatInfra, {}, "Server", {"cloudflare"}, {}, {}},
      {"CloudFront", kCatInfra, {}, "X-Amz-Cf-Id", {}, {}, {"cloudfront.net"}},
      {"CloudFront", kCatInfra, {}, "Via", {"cloudfront"}, {}, {}},
      {"Fastly", kCatInfra, {}, "X-Fastly-Request-Id", {}, {}, {"fastly.net"}},
      {"Fastly", kCatInfra, {}, "X-Served-By", {"cache-"}, {}, {}},
      {"Akamai", kCatInfra, {}, "X-Akamai-Transformed", {}, {},
       {"edgekey.net", "edgesuite.net", "akamaiedge.net"}},
      {"Vercel", kCatInfra, {}, "X-Vercel-Id", {}, {}, {"vercel-dns.com", "vercel.app"}},
      {"Netlify", kCatInfra, {}, "X-NF-Request-ID", {}, {}, {"netlify.app", "netlify.com"}},
      {"AWS", kCatInfra, {}, "Server", {"amazons3", "awselb"}, {}, {"amazonaws.com"}},
      {"cPanel", kCatInfra, {":2083", "/cpanel"}, "Server", {"cpanel"}, {}, {}},
      {"Plesk", kCatInfra, {}, "X-Powered-By", {"plesklin", "pleskwin"}, {}, {}},
      {"Nginx", kCatInfra, {}, "Server", {"nginx"}, {}, {}},
      {"Apache", kCatInfra, {}, "Server", {"apache"}, {}, {}},
      {"LiteSpeed", kCatInfra, {}, "Server", {"litespeed"}, {}, {}},
      {"IIS", kCatInfra, {}, "Server", {"microsoft-iis"}, {}, {}},
      {"Caddy", kCatInfra, {}, "Server", {"caddy"}, {}, {}},
  };
}

// Finds which of a fixed set of strings occur in a text, in one pass: an
// Aho-Corasick automaton with its transitions completed into a table over
// byte classes (the bytes that occur in no marker share one class). Each
// table entry is the target state's row offset, shifted left by one, with
// the low bit set when the target state ends a marker.
//
// A long text is cut into four overlapping parts that are scanned in the
// same loop: each step of one automaton waits for the table load of the step
// before, and four independent walks keep the processor busy meanwhile. The
// parts overlap by the longest marker's length less one, so every
// occurrence lies wholly inside one part.
class MarkerAutomaton {
 public:
  // Numbers the byte classes, builds a trie, then fills its missing edges through failure links.
  // Markers must be distinct and non-empty: a repeat would overwrite the id stored in its end
  // state, and an empty one would end in the root, which report never visits. Markers "ab" and "b"
  // give 3 classes and 4 states: root 0, "a" 1, "ab" 2 and "b" 3.
  explicit MarkerAutomaton(const std::vector<std::string_view>& markers) : count_(markers.size()) {
    classOf_.fill(0);
    for (std::string_view m : markers) {
      longest_ = std::max(longest_, m.size());
      for (unsigned char c : m) {
        // Class numbers start at 1, so a 0 here means not yet numbered and, once the loop is done,
        // that the byte is in no marker.
        if (classOf_[c] == 0) classOf_[c] = static_cast<uint8_t>(++classes_);
      }
    }
    ++classes_;  // class 0
    // Trie; -1 marks a missing edge until the table is completed.
    std::vector<int32_t> next;
    // Each state owns a row of classes_ cells in next, so classes_ must be final before the first
    // state is made.
    auto newState = [&] {
      next.resize(next.size() + classes_, -1);
      output_.push_back(-1);
      dictLink_.push_back(0);
      return static_cast<int32_t>(output_.size() - 1);
    };
    // State 0 is the root, where nothing is matched yet. It ends no marker, which lets dictLink_
    // use 0 for no link.
    newState();
    for (size_t id = 0; id < markers.size(); ++id) {
      int32_t s = 0;
      for (unsigned char c : markers[id]) {
        size_t slot = s * classes_ + classOf_[c];
        if (next[slot] < 0) {
          // newState can reallocate next, so the cell is addressed again by its index afterwards
          // and no reference is held across the call.
          int32_t t = newState();
          next[slot] = t;
        }
        s = next[slot];
      }
      // A marker that is a prefix of another ends on the longer one's path, so one walk reports
      // both: static1.squarespace.com ends inside static1.squarespace.com/static/.
      output_[s] = static_cast<int32_t>(id);
    }
    // Failure links breadth-first; the table then holds full transitions.
    std::vector<int32_t> fail(output_.size(), 0);
    std::deque<int32_t> queue;
    // The root's row is completed apart from the others, because the general step below would make
    // each child of the root its own failure state. A byte that starts no marker leaves the walk
    // at the root.
    for (size_t k = 0; k < classes_; ++k) {
      if (next[k] < 0) {
        next[k] = 0;
      } else {
        queue.push_back(next[k]);
      }
    }
    while (!queue.empty()) {
      int32_t s = queue.front();
      queue.pop_front();
      // f stands for the longest proper suffix of s that is also a path in the trie. It is shorter
      // than s, so the breadth-first order has already completed its row and its dictLink_.
      int32_t f = fail[s];
      // With "ab" and "b", state 2 fails to state 3, which has an output, so dictLink_[2] becomes
      // 3. If f has no output, its own link is taken over, which skips states with nothing to
      // report.
      dictLink_[s] = output_[f] >= 0 ? f : dictLink_[f];
      for (size_t k = 0; k < classes_; ++k) {
        int32_t& t = next[s * classes_ + k];
        if (t < 0) {
          // Borrowing the failure state's transition means a scan does one lookup per byte and
          // never follows a failure link, so fail is not needed after construction.
          t = next[f * classes_ + k];
        } else {
          // The child's failure state is where f goes on the same byte: from state 1 on "b", the
          // root's edge gives fail[2] = 3.
          fail[t] = next[f * classes_ + k];
          queue.push_back(t);
        }
      }
    }
    table_.resize(next.size());
    for (size_t i = 0; i < next.size(); ++i) {
      const int32_t t = next[i];
      // A state must also report when only a suffix of it ends a marker: with "abc" and "b", the
      // state for "ab" has output -1 but a link to "b".
      const bool reports = output_[t] >= 0 || dictLink_[t] > 0;
      // Storing the row offset saves a multiplication per byte. With 3 classes, state 2 has offset
      // 6, which is shifted to 12 and becomes 13 with the report bit. That bit leaves 31 for the
      // offset, so the table must stay below 2^31 cells.
      table_[i] = (static_cast<uint32_t>(t * classes_) << 1) | (reports ? 1u : 0u);
    }
  }

  // The longest marker's length.
  size_t longest() const { return longest_; }

  // found[id] is set for every marker that occurs in text. found has one
  // entry per marker.
  void scan(std::string_view text, std::vector<char>& found) const {
    constexpr size_t kParts = 4;
    // remaining falls with each newly set flag, and at 0 the scan can stop. Flags are never
    // cleared here, so several calls can add to one found. Flags already set on entry are not
    // deducted, so such a call may read the text to its end, with the same result.
    Walk walk{found, count_};
    const size_t n = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Overlaps are read twice, which weighs more the shorter the text is; this branch reads each
    // byte at most once.
    if (n < 4096) {
      uint32_t e = 0;
      for (size_t i = 0; i < n && walk.remaining > 0; ++i) step(e, bytes[i], walk);
      return;
    }
    const size_t part = n / kParts;
    // The test keeps the unsigned subtraction from wrapping when there are no markers.
    const size_t overlap = longest_ > 0 ? longest_ - 1 : 0;
    const unsigned char* begin[kParts];
    size_t len[kParts];
    for (size_t k = 0; k < kParts; ++k) {
      begin[k] = bytes + k * part;
      // The last part takes the remainder of the division; the others run into their successor by
      // the overlap, but not past the end of the text. With n = 8195 and a longest marker of 38
      // bytes, the parts start at 0, 2048, 4096 and 6144 and are 2085, 2085, 2085 and 2051 bytes
      // long.
      len[k] = k + 1 == kParts ? n - k * part : std::min(part + overlap, n - k * part);
    }
    // The shared loop stops at the shortest part so that no walk reads beyond its own. In the
    // example it takes 2051 steps, and the first three parts then finish their last 34 bytes in
    // turn.
    const size_t common = *std::min_element(len, len + kParts);
    uint32_t e[kParts] = {};
    for (size_t i = 0; i < common && walk.remaining > 0; ++i) {
      // remaining can reach 0 partway through this round. The other walks still take their step,
      // but report counts down only for flags that were clear, so the count cannot wrap.
      for (size_t k = 0; k < kParts; ++k) step(e[k], begin[k][i], walk);
    }
    for (size_t k = 0; k < kParts; ++k) {
      for (size_t i = common; i < len[k] && walk.remaining > 0; ++i) step(e[k], begin[k][i], walk);
    }
  }

 private:
  // Progress shared by all walks of one scan; found refers to the caller's vector.
  struct Walk {
    std::vector<char>& found;
    size_t remaining;
  };

  void step(uint32_t& e, unsigned char c, Walk& walk) const {
    // e is the entry last read; its starting value 0 is the root without a report. The row offset
    // plus the byte's class is the next cell.
    e = table_[(e >> 1) + classOf_[c]];
    // Dividing the offset by classes_ recovers the state number: 13 >> 1 is 6, and 6 / 3 is state
    // 2. The division is needed only when the report bit is set.
    if (e & 1) report(static_cast<int32_t>((e >> 1) / classes_), walk);
  }

  // Visits the state, then each shorter suffix that ends a marker. For "ab" and "b", state 2 sets
  // flag 0, its link leads to state 3, which sets flag 1, and the link 0 ends the loop. The first
  // state may have no output of its own, hence the test on id.
  void report(int32_t s, Walk& walk) const {
    for (int32_t r = s; r > 0; r = dictLink_[r]) {
      int32_t id = output_[r];
      if (id >= 0 && !walk.found[id]) {
        walk.found[id] = 1;
        --walk.remaining;
      }
    }
  }

  size_t count_;
  size_t longest_ = 0;
  std::array<uint8_t, 256> classOf_{};
  // Cells per table row, with class 0 included.
  size_t classes_ = 0;
  std::vector<uint32_t> table_;
  std::vector<int32_t> output_;    // marker ending in this state, or -1
  std::vector<int32_t> dictLink_;  // nearest proper suffix state with an output, or 0
};

// The table with its body markers numbered once (shared markers once).
struct CompiledTable {
  std::vector<std::vector<size_t>> rowMarkers;  // per row, ids of its body markers
  // A marker's id is its index here. This member must stay declared before automaton, because
  // members are initialised in declaration order and the automaton is built from it.
  std::vector<std::string_view> markers;
  MarkerAutomaton automaton;

  static std::vector<std::string_view> collect(const std::vector<TechSignature>& rows) {
    std::vector<std::string_view> out;
    for (const auto& r : rows) {
      for (std::string_view m : r.bodyMarkers) {
        // Repeats are dropped because an end state can store one id only. The linear search makes
        // this quadratic in the number of markers, but it runs once per compiled table.
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
      }
    }
    return out;
  }

  explicit CompiledTable(const std::vector<TechSignature>& rows)
      : markers(collect(rows)), automaton(markers) {
    for (const auto& r : rows) {
      std::vector<size_t> ids;
      for (std::string_view m : r.bodyMarkers) {
        // The marker is always found, since collect took the list from the same rows.
        ids.push_back(std::find(markers.begin(), markers.end(), m) - markers.begin());
      }
      // A row without body markers, such as Laravel's, still gets an empty list, which keeps the
      // indexes aligned with the rows.
      rowMarkers.push_back(std::move(ids));
    }
  }
};

const CompiledTable& compiledTable() {
  // A local static is initialised once even when several threads arrive together. The object is
  // never deleted, so it stays usable while other statics are destroyed at exit.
  static const auto* t = new CompiledTable(techSignatures());
  return *t;
}

// Folds ASCII letters only and ignores the locale. HTTP header names are case-insensitive, so
// CF-Ray in the table has to equal Cf-Ray in a response.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Bytes outside A to Z, including those of multi-byte UTF-8 characters, stay as they are.
void lowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
}

// All values of the header named name (any case), joined with sep and
// lower-cased; empty when absent.
std::string headerText(const HeaderMap& headers, std::string_view name, std::string_view sep) {
  std::string out;
  bool first = true;
  // A lookup by exact key would miss other spellings, so every key is compared, and keys that
  // differ only in case add to the same text.
  for (const auto& [key, values] : headers) {
    if (!iequals(key, name)) continue;
    for (const std::string& v : values) {
      // first is kept apart from out.empty() so that an empty first value is still followed by a
      // separator. The values "PHP/8.2" and "PleskLin" joined with a space end up as "php/8.2
      // plesklin".
      if (!first) out.append(sep);
      out.append(v);
      first = false;
    }
  }
  lowerInPlace(out);
  return out;
}

// An empty list gives false, which is right for rows without cookie or CNAME markers. For headers
// an empty list means presence is enough, so detect tests that case before calling.
bool containsAnyOf(std::string_view text, const std::vector<std::string_view>& markers) {
  for (std::string_view m : markers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// Holds the evidence rules for all callers. bodyMatches(i) says whether row i has a body marker in
// the text, and is called at most once per row.
template <class BodyMatch>
techSignals detect(const HeaderMap* headers, std::string_view cname, BodyMatch bodyMatches) {
  const std::vector<TechSignature>& rows = techSignatures();
  // Built once because all rows test the same cookies. The separator keeps a marker from matching
  // across the end of one cookie and the start of the next.
  const std::string cookies = headers ? headerText(*headers, "Set-Cookie", "; ") : std::string();
  std::map<std::string_view, TechCategory> found;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TechSignature& row = rows[i];
    // Once CF-Ray has identified Cloudflare, its Server row is not tested, and the category of the
    // first matching row stands.
    if (found.contains(row.name)) continue;
    bool match = bodyMatches(i);
    if (!match && !row.header.empty() && headers != nullptr) {
      std::string value = headerText(*headers, row.header, " ");
      // A header present with a single empty value counts as absent, even for a row that asks for
      // presence only.
      match = !value.empty() && (row.headerMarkers.empty() || containsAnyOf(value, row.headerMarkers));
    }
    if (!match && !cookies.empty()) match = containsAnyOf(cookies, row.cookieMarkers);
    if (!match && !cname.empty()) match = containsAnyOf(cname, row.cnameMarkers);
    if (match) found.emplace(row.name, row.category);
  }
  techSignals out;
  for (const auto& [name, category] : found) {
    std::string n(name);
    out.TechAll.push_back(n);
    if (category == kCatEcommerce) {
      out.TechEcommerce.push_back(n);
      out.IsEcommerce = true;
    } else if (category == kCatCMS) {
      out.TechCMS.push_back(n);
    } else if (category == kCatMarketing) {
      out.TechMarketing.push_back(n);
    } else if (category == kCatAnalytics) {
      out.TechAnalytics.push_back(n);
    } else {
      // Takes every category not named above, so a new category would land here until it gets its
      // own branch.
      out.TechInfra.push_back(n);
    }
    // The flags compare row names literally, so renaming either row in the table would leave its
    // flag false.
    if (name == "Shopify") out.IsShopify = true;
    if (name == "WordPress") out.IsWordPress = true;
  }
  // std::map keeps names in byte order already; the lists inherit it.
  return out;
}

}  // namespace

const std::vector<TechSignature>& techSignatures() {
  // Each call returns the same vector, which keeps the indexes in compiledTable in step with those
  // in detect.
  static const auto* table = new std::vector<TechSignature>(buildTable());
  return *table;
}

techSignals DetectTech(std::string_view pageText, const HeaderMap* headers, std::string_view cname) {
  const CompiledTable& t = compiledTable();
  std::vector<char> present(t.markers.size(), 0);
  t.automaton.scan(pageText, present);
  // The lambda borrows present and t, and detect uses it only until it returns.
  return detect(headers, cname, [&](size_t row) {
    for (size_t id : t.rowMarkers[row]) {
      if (present[id]) return true;
    }
    return false;
  });
}

// Builds the compiled table if nothing has used it yet. The flags can be sized for good because
// the table never changes.
TechScanner::TechScanner() : present_(compiledTable().markers.size(), 0) {}

void TechScanner::Feed(std::string_view text) {
  const CompiledTable& t = compiledTable();
  const size_t keep = t.automaton.longest() > 0 ? t.automaton.longest() - 1 : 0;
  t.automaton.scan(text, present_);
  // An occurrence across the joint lies within the kept tail and the first
  // bytes of the new piece; one wholly inside either was found already.
  if (!tail_.empty() && !text.empty()) {
    // With a longest marker of 38 bytes keep is 37, since a marker across the joint has at most 37
    // bytes on either side; the text rescanned is at most 74 bytes. This has to come before tail_
    // is updated, because it needs the old tail.
    std::string joint = tail_;
    joint.append(text.substr(0, keep));
    t.automaton.scan(joint, present_);
  }
  if (text.size() >= keep) {
    tail_.assign(text.substr(text.size() - keep));
  } else {
    // A short piece extends the tail and pushes out the oldest bytes beyond keep. A marker spread
    // over many tiny pieces is therefore whole in the joint when its last byte arrives, and an
    // empty piece leaves the tail unchanged.
    tail_.append(text);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
}

// Reads the flags without clearing them, so it can be called again or followed by more Feed calls;
// an unrelated text needs a new scanner.
techSignals TechScanner::Finish(const HeaderMap* headers, std::string_view cname) const {
  const CompiledTable& t = compiledTable();
  return detect(headers, cname, [&](size_t row) {
    for (size_t id : t.rowMarkers[row]) {
      if (present_[id]) return true;
    }
    return false;
  });
}

// Runs one search per marker and shares detect with the fast path. Comparing the two therefore
// checks the automaton, not the header, cookie or CNAME rules.
techSignals detectTechByDefinition(std::string_view pageText, const HeaderMap* headers,
                                   std::string_view cname) {
  const std::vector<TechSignature>& rows = techSignatures();
  return detect(headers, cname, [&](size_t row) {
    for (std::string_view m : rows[row].bodyMarkers) {
      if (pageText.find(m) != std::string_view::npos) return true;
    }
    return false;
  });
}

}  // namespace enricher
