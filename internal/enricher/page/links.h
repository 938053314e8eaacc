#ifndef GLEANWRIGHT_ENRICHER_PAGE_LINKS_H_
#define GLEANWRIGHT_ENRICHER_PAGE_LINKS_H_

// The links of a page: finding the href values, resolving them against the
// page address, and ranking the same-site ones worth visiting next. Free
// functions are pure and safe to call from any thread; a SiteLinks is used by
// one thread at a time.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enricher/page/visible_text.h"
#include "enricher/text/url.h"

namespace enricher {

// Calls fn with the raw value of each of the first 800 href attributes of
// body that do not begin inside one of comments (commentRanges of body): in
// quotes, or unquoted up to white space or ">", with blanks allowed around
// the "=" (a value that begins with "#" is none). When fast, lower is body
// with ASCII letters lower-cased and is used to jump to them, and a value
// met again is not handed over twice; otherwise the whole body is scanned
// with the pattern (the definition) and lower is not read.
void eachHref(std::string_view body, std::string_view lower, bool fast, const TextRanges& comments,
              const std::function<void(std::string_view)>& fn);

// ref resolved against base without the general parser, for the most common
// references: a plain absolute path or a plain relative path with an optional
// query ("/about", "team?x=1") on an http or https base. nullopt for everything
// else (schemes, authorities, dot segments, escapes, bytes that an address
// would need escaped), which then takes the general ResolveReference; the
// result is the same either way.
std::optional<Url> resolvePlainReference(const Url& base, std::string_view ref);

// Ranks a same-site link by its decoded path: 100 or 85 for contact and lead
// pages, 70 or 55 for company pages, 30 for legal and location pages, 0 for
// everything else (0 means: not a candidate).
int scoreInternalLink(std::string_view path);

// The same-site candidates of one page, each kept with its best score.
class SiteLinks {
 public:
  // Adds the resolved link u (of the page's own host) when its decoded path
  // has a positive scoreInternalLink. The candidate is scheme://host[:port]/path
  // without query and fragment; the path is the link's as written, escapes
  // kept (bytes a request cannot carry bare are escaped), so the address can
  // be fetched as it stands.
  void add(const Url& u);

  // The candidates, highest score first, then shorter first, then in byte
  // order; the set is left empty.
  std::vector<std::string> takeRanked();

 private:
  std::map<std::string, int> scores_;
};

}  // namespace enricher

#endif  // GLEANWRIGHT_ENRICHER_PAGE_LINKS_H_
