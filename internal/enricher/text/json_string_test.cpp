#include "enricher/text/json_string.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "enricher/text/text.h"

namespace enricher {
namespace {

TEST(JSONString, Table) {
  const JSONStringOptions plain;
  const JSONStringOptions settings{.embedSafe = true, .escapeReplacement = true};
  struct Case {
    std::string in;
    JSONStringOptions options;
    std::string want;
    bool valid;
  } cases[] = {
      {"", plain, R"("")", true},
      {"acme.com", plain, R"("acme.com")", true},
      {"a\"b\\c/d", plain, R"("a\"b\\c/d")", true},
      {"\b\f\n\r\t", plain, R"("\b\f\n\r\t")", true},
      {std::string("\x00\x01\x1f\x7f", 4), plain, "\"\\u0000\\u0001\\u001f\x7f\"", true},
      {"<a href=x>&amp;</a>", plain, R"("<a href=x>&amp;</a>")", true},
      {"<a href=x>&amp;</a>", settings, R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", plain, "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},
      {"caf\xC3\xA9", settings, "\"caf\xC3\xA9\"", true},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", plain, "\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"", true},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", settings, R"("a\u2028b\u2029")", true},
      {"\xE2\x80", settings, R"("\ufffd\ufffd")", false},
      {"caf\xE9", plain, "\"caf\xEF\xBF\xBD\"", false},
      {"caf\xE9", settings, R"("caf\ufffd")", false},
      {"caf\xE9", JSONStringOptions{.escapeReplacement = true}, R"("caf\ufffd")", false},
      {"<\xE9", JSONStringOptions{.embedSafe = true}, "\"\\u003c\xEF\xBF\xBD\"", false},
      {"\xEF\xBF\xBD", settings, "\"\xEF\xBF\xBD\"", true},  // a real U+FFFD is text
      {"\xC0\xAF \xED\xA0\x80", plain,
       "\"\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", false},  // overlong, surrogate
  };
  for (const Case& c : cases) {
    std::string out = "x";
    EXPECT_EQ(appendJSONString(out, c.in, c.options), c.valid) << c.in;
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

// Whatever the bytes, the text is one JSON string that reads back as the
// input with its invalid bytes replaced.
TEST(JSONString, ReadsBack) {
  std::mt19937 rng(23);
  for (int i = 0; i < 5000; ++i) {
    std::string in;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) in.push_back(static_cast<char>(rng() % 256));
    for (bool embedSafe : {false, true}) {
      for (bool escapeReplacement : {false, true}) {
        std::string out;
        appendJSONString(out, in, {embedSafe, escapeReplacement});
        nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(j.is_string()) << out;
        ASSERT_EQ(j.get<std::string>(), repairUTF8(in)) << out;
      }
    }
  }
}

}  // namespace
}  // namespace enricher
