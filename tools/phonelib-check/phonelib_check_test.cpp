// The phone library as this program links it: numbers parsed, validated and formatted
// per region, the matcher finding them in running text, and one shared PhoneNumberUtil
// across threads. The same cases run on Linux (Debian's build) and on Windows (the
// static build of scripts/windows-deps), so both must read numbers alike.
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <phonenumbers/phonenumberutil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;
using i18n::phonenumbers::PhoneNumberUtil;

struct NumberCase {
  const char* text;
  const char* region;  // default region for national forms
  const char* e164;
  const char* number_region;
  const char* international;
};

const NumberCase kNumbers[] = {
    {"+44 20 8802 3000", "DE", "+442088023000", "GB", "+44 20 8802 3000"},
    {"030/ 209 1394 0", "DE", "+493020913940", "DE", "+49 30 20913940"},
    {"1-877-834-3613", "US", "+18778343613", "US", "+1 877-834-3613"},
};

// Every worker asks for the instance at the same moment: all must see one object,
// built once, and parse correctly through its shared regular expression cache. First
// in the file, so that on Windows (all cases in one process) the instance is built here.
TEST(PhoneLib, OneInstanceAcrossThreads) {
  constexpr int kThreads = 16;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> failures{0};
  std::vector<const PhoneNumberUtil*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
      seen[i] = util;
      for (int round = 0; round < 200; ++round) {
        const NumberCase& c = kNumbers[(i + round) % std::size(kNumbers)];
        PhoneNumber number;
        std::string e164;
        if (util->Parse(c.text, c.region, &number) != PhoneNumberUtil::NO_PARSING_ERROR ||
            !util->IsValidNumber(number)) {
          failures.fetch_add(1);
          continue;
        }
        util->Format(number, PhoneNumberUtil::E164, &e164);
        if (e164 != c.e164) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const PhoneNumberUtil* util : seen) EXPECT_EQ(util, seen[0]);
}

TEST(PhoneLib, ParsesValidatesAndFormats) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    PhoneNumber number;
    ASSERT_EQ(util.Parse(c.text, c.region, &number), PhoneNumberUtil::NO_PARSING_ERROR);
    EXPECT_TRUE(util.IsPossibleNumber(number));
    EXPECT_TRUE(util.IsValidNumber(number));
    std::string out;
    util.Format(number, PhoneNumberUtil::E164, &out);
    EXPECT_EQ(out, c.e164);
    util.Format(number, PhoneNumberUtil::INTERNATIONAL, &out);
    EXPECT_EQ(out, c.international);
    util.GetRegionCodeForNumber(number, &out);
    EXPECT_EQ(out, c.number_region);
  }
  EXPECT_EQ(util.GetCountryCodeForRegion("DE"), 49);
  EXPECT_EQ(util.GetCountryCodeForRegion("GB"), 44);

  PhoneNumber too_short;
  ASSERT_EQ(util.Parse("+44 20 8802", "DE", &too_short), PhoneNumberUtil::NO_PARSING_ERROR);
  EXPECT_FALSE(util.IsValidNumber(too_short));
}

// The matcher compiles its patterns with ICU's regular expressions; on Windows ICU
// runs without its data file, so this is the proof that none is needed.
TEST(PhoneLib, MatcherFindsNumbersInText) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  const std::string text =
      "Zentrale Tel.: 030/ 209 1394 0 \xE2\x80\x93 London office +44 20 8802 3000\n"
      "70 Lawrence Road, version 2.10.150.3000";
  PhoneNumberMatcher matcher(util, text, "DE", PhoneNumberMatcher::VALID, 10);
  std::vector<std::string> found;
  PhoneNumberMatch match;
  while (matcher.HasNext()) {
    ASSERT_TRUE(matcher.Next(&match));
    std::string e164;
    util.Format(match.number(), PhoneNumberUtil::E164, &e164);
    found.push_back(match.raw_string() + " = " + e164);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"030/ 209 1394 0 = +493020913940",
                                             "+44 20 8802 3000 = +442088023000"}));
}

}  // namespace
