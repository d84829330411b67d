// The strict JSON reader and the Unicode text rules that the commands rely on.
#include <gtest/gtest.h>

#include "app/json.h"
#include "app/text.h"

namespace kesto {
namespace {

TEST(ParseJsonStrict, AcceptsExactlyOneValue) {
  const std::pair<const char*, const char*> accepted[] = {
      {R"( {"a":1} )", R"({"a":1})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},  // key order kept
      {R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})"},
      {"null", "null"},
      {R"("é\u00e9")", R"("éé")"},
  };
  for (const auto& [text, dumped] : accepted) {
    const auto value = parse_json_strict(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(value->dump(), dumped);
  }
  // The last two are invalid UTF-8: 0xff never occurs in it, and 0xc3 needs a continuation byte.
  const char* refused[] = {
      "",
      "   ",
      R"({"a":1} x)",
      R"({"a":1}{"a":1})",
      R"({"a":1,})",
      R"({'a':1})",
      R"({"a":1,"a":1})",
      R"({"x":{"a":1,"b":2,"a":3}})",
      R"({"a":{"b":1},"a":2})",
      R"([{"a":1,"a":2}])",
      "\"\xff\"",
      "{\"a\":\"\xc3\"}",
  };
  for (const char* text : refused) {
    // A fresh string each time, so a reason left by an earlier text cannot satisfy the check.
    std::string reason;
    EXPECT_FALSE(parse_json_strict(text, &reason)) << text;
    EXPECT_FALSE(reason.empty()) << text;
  }
  std::string reason;
  EXPECT_FALSE(parse_json_strict(R"({"a":{"b":1,"b":2}})", &reason));
  EXPECT_EQ(reason, "duplicate key `b`");
}

TEST(DumpJson, ReplacesInvalidUtf8InsteadOfThrowing) {
  // 0xe9 opens a sequence that "/" does not continue, and 0xff is never valid; each becomes
  // U+FFFD, the bytes ef bf bd.
  const Json value = {{"path", "caf\xe9/\xff.txt"}, {"ok", "été"}};
  EXPECT_THROW((void)value.dump(), Json::type_error);
  EXPECT_EQ(dump_json(value), "{\"path\":\"caf\xef\xbf\xbd/\xef\xbf\xbd.txt\",\"ok\":\"été\"}");
}

TEST(Text, TrimsUnicodeWhiteSpaceAndLowerCasesFully) {
  EXPECT_EQ(trim_unicode(" \t\u00a0\u3000x y\u2003\n"), "x y");
  EXPECT_EQ(trim_unicode("\u00a0"), "");
  EXPECT_EQ(trim_unicode(""), "");
  EXPECT_EQ(trim_unicode("\u200bx"), "\u200bx");  // a zero-width space is not white space
  EXPECT_EQ(to_lower_unicode("TERMINÉE Ärger İ"), "terminée ärger i\u0307");
  // Code points are counted, so the combining accent counts separately; a stray byte counts as
  // one.
  EXPECT_EQ(count_characters("éte\u0301"), 4u);
  EXPECT_EQ(count_characters("a\xff"), 2u);
}

TEST(Text, WritesCountsAndSizesAsTheScreensDo) {
  const std::pair<uint64_t, const char*> counts[] = {{0, "0"},
                                                     {999, "999"},
                                                     {1000, "1\u202f000"},
                                                     {20000, "20\u202f000"},
                                                     {1234567, "1\u202f234\u202f567"},
                                                     {UINT64_MAX,
                                                      "18\u202f446\u202f744\u202f073\u202f709"
                                                      "\u202f551\u202f615"}};
  for (const auto& [count, text] : counts) {
    EXPECT_EQ(french_count(count), text) << count;
  }
  // Units step by 1024 with a decimal comma: 1536 / 1024 gives 1,5. Zero takes the singular.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0\u00a0octet"},
      {1, "1\u00a0octet"},
      {512, "512\u00a0octets"},
      {1024, "1\u00a0Ko"},
      {1536, "1,5\u00a0Ko"},
      {1023 * 1024 + 512, "1\u202f023,5\u00a0Ko"},
      {1024 * 1024 - 1, "1\u00a0Mo"},  // never "1024 Ko"
      {uint64_t{3} << 30, "3\u00a0Go"},
  };
  for (const auto& [bytes, text] : sizes) {
    EXPECT_EQ(french_size(bytes), text) << bytes;
  }
}

}  // namespace
}  // namespace kesto
