#include "enricher/page/countries.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "enricher/text/text.h"

namespace enricher {
namespace {

struct CountryName {
  std::string_view key;  // as countryNameKey writes it
  std::string_view region;
};

// Sorted by key, in byte order, for the binary search.
constexpr CountryName kCountryNames[] = {
    {"alemania", "DE"},
    {"allemagne", "DE"},
    {"america", "US"},
    {"aotearoa", "NZ"},
    {"are", "AE"},
    {"arg", "AR"},
    {"argentina", "AR"},
    {"argentinien", "AR"},
    {"aus", "AU"},
    {"australia", "AU"},
    {"australien", "AU"},
    {"austria", "AT"},
    {"aut", "AT"},
    {"autriche", "AT"},
    {"bangladesh", "BD"},
    {"bel", "BE"},
    {"belgie", "BE"},
    {"belgien", "BE"},
    {"belgique", "BE"},
    {"belgium", "BE"},
    {"bgd", "BD"},
    {"bgr", "BG"},
    {"bharat", "IN"},
    {"bra", "BR"},
    {"brasil", "BR"},
    {"brasilien", "BR"},
    {"brazil", "BR"},
    {"britain", "GB"},
    {"bulgaria", "BG"},
    {"bulgarien", "BG"},
    {"can", "CA"},
    {"canada", "CA"},
    {"ceska republika", "CZ"},
    {"cesko", "CZ"},
    {"che", "CH"},
    {"chile", "CL"},
    {"china", "CN"},
    {"chl", "CL"},
    {"chn", "CN"},
    {"col", "CO"},
    {"colombia", "CO"},
    {"croatia", "HR"},
    {"cyp", "CY"},
    {"cyprus", "CY"},
    {"cze", "CZ"},
    {"czech republic", "CZ"},
    {"czechia", "CZ"},
    {"danemark", "DK"},
    {"danmark", "DK"},
    {"denmark", "DK"},
    {"deu", "DE"},
    {"deutschland", "DE"},
    {"dnk", "DK"},
    {"eesti", "EE"},
    {"egy", "EG"},
    {"egypt", "EG"},
    {"eire", "IE"},
    {"england", "GB"},
    {"esp", "ES"},
    {"espagne", "ES"},
    {"espana", "ES"},
    {"est", "EE"},
    {"estados unidos", "US"},
    {"estonia", "EE"},
    {"etats unis", "US"},
    {"fin", "FI"},
    {"finland", "FI"},
    {"finnland", "FI"},
    {"fra", "FR"},
    {"france", "FR"},
    {"francia", "FR"},
    {"frankreich", "FR"},
    {"frankrijk", "FR"},
    {"gbr", "GB"},
    {"germania", "DE"},
    {"germany", "DE"},
    {"grc", "GR"},
    {"great britain", "GB"},
    {"greece", "GR"},
    {"griechenland", "GR"},
    {"hellas", "GR"},
    {"hkg", "HK"},
    {"holland", "NL"},
    {"hong kong", "HK"},
    {"hrv", "HR"},
    {"hrvatska", "HR"},
    {"hun", "HU"},
    {"hungary", "HU"},
    {"iceland", "IS"},
    {"idn", "ID"},
    {"ind", "IN"},
    {"india", "IN"},
    {"indonesia", "ID"},
    {"ireland", "IE"},
    {"irl", "IE"},
    {"irland", "IE"},
    {"isl", "IS"},
    {"island", "IS"},
    {"isr", "IL"},
    {"israel", "IL"},
    {"ita", "IT"},
    {"italia", "IT"},
    {"italie", "IT"},
    {"italien", "IT"},
    {"italy", "IT"},
    {"japan", "JP"},
    {"japon", "JP"},
    {"jpn", "JP"},
    {"kanada", "CA"},
    {"ken", "KE"},
    {"kenya", "KE"},
    {"kibris", "CY"},
    {"kolumbien", "CO"},
    {"kor", "KR"},
    {"korea", "KR"},
    {"kroatien", "HR"},
    {"latvia", "LV"},
    {"latvija", "LV"},
    {"lietuva", "LT"},
    {"lithuania", "LT"},
    {"ltu", "LT"},
    {"lux", "LU"},
    {"luxembourg", "LU"},
    {"luxemburg", "LU"},
    {"lva", "LV"},
    {"magyarorszag", "HU"},
    {"malaysia", "MY"},
    {"malta", "MT"},
    {"mar", "MA"},
    {"maroc", "MA"},
    {"mex", "MX"},
    {"mexico", "MX"},
    {"mexiko", "MX"},
    {"mlt", "MT"},
    {"morocco", "MA"},
    {"mys", "MY"},
    {"nederland", "NL"},
    {"netherlands", "NL"},
    {"new zealand", "NZ"},
    {"nga", "NG"},
    {"niederlande", "NL"},
    {"niemcy", "DE"},
    {"nigeria", "NG"},
    {"nippon", "JP"},
    {"nld", "NL"},
    {"nor", "NO"},
    {"noreg", "NO"},
    {"norge", "NO"},
    {"northern ireland", "GB"},
    {"norway", "NO"},
    {"norwegen", "NO"},
    {"nzl", "NZ"},
    {"oesterreich", "AT"},
    {"osterreich", "AT"},
    {"paises bajos", "NL"},
    {"pak", "PK"},
    {"pakistan", "PK"},
    {"pays bas", "NL"},
    {"peoples republic of china", "CN"},
    {"per", "PE"},
    {"peru", "PE"},
    {"philippines", "PH"},
    {"phl", "PH"},
    {"pilipinas", "PH"},
    {"pol", "PL"},
    {"poland", "PL"},
    {"polen", "PL"},
    {"pologne", "PL"},
    {"polska", "PL"},
    {"portugal", "PT"},
    {"prt", "PT"},
    {"regno unito", "GB"},
    {"reino unido", "GB"},
    {"republic of korea", "KR"},
    {"romania", "RO"},
    {"rossiya", "RU"},
    {"rou", "RO"},
    {"royaume uni", "GB"},
    {"rumanien", "RO"},
    {"rus", "RU"},
    {"russia", "RU"},
    {"russian federation", "RU"},
    {"russland", "RU"},
    {"sau", "SA"},
    {"saudi arabia", "SA"},
    {"schweden", "SE"},
    {"schweiz", "CH"},
    {"scotland", "GB"},
    {"serbia", "RS"},
    {"sgp", "SG"},
    {"singapore", "SG"},
    {"singapur", "SG"},
    {"slovakia", "SK"},
    {"slovenia", "SI"},
    {"slovenija", "SI"},
    {"slovensko", "SK"},
    {"slowakei", "SK"},
    {"slowenien", "SI"},
    {"south africa", "ZA"},
    {"south korea", "KR"},
    {"spagna", "ES"},
    {"spain", "ES"},
    {"spanien", "ES"},
    {"srb", "RS"},
    {"srbija", "RS"},
    {"suid afrika", "ZA"},
    {"suisse", "CH"},
    {"suomi", "FI"},
    {"sverige", "SE"},
    {"svizra", "CH"},
    {"svizzera", "CH"},
    {"svk", "SK"},
    {"svn", "SI"},
    {"swe", "SE"},
    {"sweden", "SE"},
    {"switzerland", "CH"},
    {"taiwan", "TW"},
    {"tha", "TH"},
    {"thailand", "TH"},
    {"tschechien", "CZ"},
    {"tur", "TR"},
    {"turkei", "TR"},
    {"turkey", "TR"},
    {"turkiye", "TR"},
    {"twn", "TW"},
    {"uae", "AE"},
    {"uk", "GB"},
    {"ukr", "UA"},
    {"ukraina", "UA"},
    {"ukraine", "UA"},
    {"ungarn", "HU"},
    {"united arab emirates", "AE"},
    {"united kingdom", "GB"},
    {"united states", "US"},
    {"united states of america", "US"},
    {"us", "US"},
    {"usa", "US"},
    {"vereinigte staaten", "US"},
    {"vereinigtes konigreich", "GB"},
    {"viet nam", "VN"},
    {"vietnam", "VN"},
    {"vnm", "VN"},
    {"wales", "GB"},
    {"zaf", "ZA"},
    {"\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB1\xCE\xB4\xCE\xB1", "GR"},  // ελλαδα
    {"\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB1\xCF\x82", "GR"},  // ελλας
    {"\xCE\xBA\xCF\x85\xCF\x80\xCF\x81\xCE\xBF\xCF\x82", "CY"},  // κυπρος
    {"\xD0\xB1\xD1\x8A\xD0\xBB\xD0\xB3\xD0\xB0\xD1\x80\xD0\xB8\xD1\x8F", "BG"},  // българия
    {"\xD1\x80\xD0\xBE\xD1\x81\xD1\x81\xD0\xB8\xD1\x8F", "RU"},  // россия
    {"\xD1\x81\xD1\x80\xD0\xB1\xD0\xB8\xD1\x98\xD0\xB0", "RS"},  // србија
    {"\xD1\x83\xD0\xBA\xD1\x80\xD0\xB0\xD1\x97\xD0\xBD\xD0\xB0", "UA"},  // україна
    {"\xD7\x99\xD7\xA9\xD7\xA8\xD7\x90\xD7\x9C", "IL"},  // ישראל
    {"\xD8\xA7\xD9\x84\xD8\xA5\xD9\x85\xD8\xA7\xD8\xB1\xD8\xA7\xD8\xAA", "AE"},  // الإمارات
    {"\xD8\xA7\xD9\x84\xD8\xB3\xD8\xB9\xD9\x88\xD8\xAF\xD9\x8A\xD8\xA9", "SA"},  // السعودية
    {"\xD9\x85\xD8\xB5\xD8\xB1", "EG"},  // مصر
    {"\xE0\xA4\xAD\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA4\xA4", "IN"},  // भारत
    {"\xE0\xB8\x9B\xE0\xB8\xA3\xE0\xB8\xB0\xE0\xB9\x80\xE0\xB8\x97\xE0\xB8\xA8\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2", "TH"},  // ประเทศไทย
    {"\xE4\xB8\xAD\xE5\x9B\xBD", "CN"},  // 中国
    {"\xE4\xB8\xAD\xE5\x9C\x8B", "CN"},  // 中國
    {"\xE5\x8F\xB0\xE6\xB9\xBE", "TW"},  // 台湾
    {"\xE5\x8F\xB0\xE7\x81\xA3", "TW"},  // 台灣
    {"\xE6\x97\xA5\xE6\x9C\xAC", "JP"},  // 日本
    {"\xE9\xA6\x99\xE6\xB8\xAF", "HK"},  // 香港
    {"\xEB\x8C\x80\xED\x95\x9C\xEB\xAF\xBC\xEA\xB5\xAD", "KR"},  // 대한민국
    {"\xED\x95\x9C\xEA\xB5\xAD", "KR"},  // 한국
};

constexpr bool sortedByKey() {
  for (size_t i = 1; i < std::size(kCountryNames); ++i) {
    if (!(kCountryNames[i - 1].key < kCountryNames[i].key)) return false;
  }
  return true;
}
static_assert(sortedByKey(), "kCountryNames must be sorted by key");

// The base letters of U+0100..U+017F (Latin Extended-A) after lower-casing:
// "ą" is "a", "ł" is "l", "ő" is "o".
constexpr std::string_view kLatinExtendedABase =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiiiiijjkkklllllll"
    "lllnnnnnnnnnoooooooorrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
static_assert(kLatinExtendedABase.size() == 0x80);

// The letters of c without its accent, lower case; nullptr to keep c.
const char* withoutAccent(char32_t c) {
  if (c >= 0xE0 && c <= 0xFF) {
    static constexpr const char* kLatin1[32] = {
        "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
        "d", "n", "o", "o", "o", "o", "o", nullptr, "o", "u", "u", "u", "u", "y", "th", "y"};
    return kLatin1[c - 0xE0];
  }
  if (c == 0xDF) return "ss";
  if (c >= 0x100 && c <= 0x17F) {
    static constexpr auto kLetters = [] {
      std::array<char, 2 * 0x80> t{};
      for (size_t i = 0; i < 0x80; ++i) t[2 * i] = kLatinExtendedABase[i];
      return t;
    }();
    return &kLetters[2 * (c - 0x100)];
  }
  switch (c) {
    case 0x0219: return "s";  // Romanian s and t with comma below
    case 0x021B: return "t";
    // Greek vowels with tonos or dialytika
    case 0x03AC: return "\xCE\xB1";
    case 0x03AD: return "\xCE\xB5";
    case 0x03AE: return "\xCE\xB7";
    case 0x03AF: case 0x0390: case 0x03CA: return "\xCE\xB9";
    case 0x03CC: return "\xCE\xBF";
    case 0x03CD: case 0x03B0: case 0x03CB: return "\xCF\x85";
    case 0x03CE: return "\xCF\x89";
    case 0x0451: return "\xD0\xB5";  // Cyrillic yo as ye
    default: return nullptr;
  }
}

}  // namespace

std::string countryNameKey(std::string_view name) {
  const std::string lower = LowerUTF8(trimUnicodeSpace(name));
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  for (size_t i = 0, n = 0; i < lower.size(); i += n) {
    const char32_t c = decodeRune(lower, i, &n);
    if (c == '.') continue;
    if (c == '-' || c == ',' || isUnicodeSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    if (const char* base = withoutAccent(c)) {
      out.append(base);
    } else {
      out.append(lower, i, n);
    }
  }
  if (out.starts_with("the ")) out.erase(0, 4);
  return out;
}

std::string_view regionOfCountryName(std::string_view name) {
  const std::string key = countryNameKey(name);
  const CountryName* end = std::end(kCountryNames);
  const CountryName* it = std::lower_bound(std::begin(kCountryNames), end, key,
                                           [](const CountryName& c, const std::string& k) { return c.key < k; });
  return it != end && it->key == key ? it->region : std::string_view();
}

}  // namespace enricher
