#include "enricher/page/countries.h"

#include <gtest/gtest.h>

#include <utility>

namespace enricher {
namespace {

TEST(RegionOfCountryName, EnglishAndNativeNamesOfAnyCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Germany", "DE"},
      {"DEUTSCHLAND", "DE"},
      {"  deutschland ", "DE"},
      {"United Kingdom", "GB"},
      {"UK", "GB"},
      {"U.K.", "GB"},
      {"Espa\xC3\xB1" "a", "ES"},        // España
      {"ESPA\xC3\x91" "A", "ES"},        // ESPAÑA
      {"Espana", "ES"},
      {"\xC3\x96sterreich", "AT"},       // Österreich
      {"Oesterreich", "AT"},
      {"Schweiz", "CH"},
      {"Nederland", "NL"},
      {"The Netherlands", "NL"},
      {"France", "FR"},
      {"Italia", "IT"},
      {"Polska", "PL"},
      {"United States", "US"},
      {"United  States of America", "US"},
      {"USA", "US"},
      {"U.S.A.", "US"},
      {"DEU", "DE"},
      {"\xC4\x8C" "esko", "CZ"},         // Česko
      {"Magyarorsz\xC3\xA1g", "HU"},     // Magyarország
      {"T\xC3\xBCrkiye", "TR"},          // Türkiye
      {"\xD0\xA0\xD0\xBE\xD1\x81\xD1\x81\xD0\xB8\xD1\x8F", "RU"},  // Россия
      {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", "GR"},  // Ελλάδα
      {"\xE6\x97\xA5\xE6\x9C\xAC", "JP"},                          // 日本
      {"Pays-Bas", "NL"},
      {"Bosnia", ""},
      {"Deutschlandd", ""},
      {"", ""},
      {"\xFF", ""},
  };
  for (const auto& [name, region] : cases) EXPECT_EQ(regionOfCountryName(name), region) << name;
}

}  // namespace
}  // namespace enricher
