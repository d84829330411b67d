/*
 * Fixes the behaviour of the path filter from its patterns up to its stored form. The glob tests
 * come first, because the filter's verdicts rest on single patterns matching or not. The filter
 * tests then compile a set of rules and ask two questions of it: what classify says about a file
 * and whether may_enter opens a folder. The last tests take the rules to JSON and back, including
 * texts that must be refused.
 */
#include "core/filter.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "core/glob.h"

namespace kesto {
namespace {

using Verdict = FilterVerdict;

TEST(Glob, MatchesWholeTexts) {
  // Some literals are split after a hex escape because the compiler would otherwise read a
  // following letter such as c as another hex digit.
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "xabc", false},
      {"abc", "ABC", false},
      {"", "", true},
      {"", "a", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", true},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"*", "", true},
      {"*", "a/b/c", true},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", "dir/x.tmp", true},
      {"*.tmp", "x.tmp.1", false},
      {"*.tmp.*", "x.tmp.1", true},
      {"*.tmp.*", "x.tmp.", true},
      {"*", ".hidden", true},
      {"~$*", "~$doc.docx", true},
      {"~$*", "$~doc.docx", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "a/x/b/y/c", true},
      {"a*b*c", "acb", false},
      {"*a*", "bab", true},
      {"*ab", "aab", true},
      {"*ab*ab", "abxab", true},
      {"*ab*ab", "abab", true},
      {"*ab*ab", "aba", false},
      // Sets.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[0-9][0-9]", "42", true},
      {"[0-9]", "a", false},
      {"[!0-9]", "a", true},
      {"[!0-9]", "5", false},
      {"[!0-9]", "", false},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[!-a]", "-", false},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[?]", "?", true},
      {"[?]", "x", false},
      {"[[]", "[", true},
      {"x[]]y", "x]y", true},
      {"[z-a]", "m", false},  // a reversed range holds nothing
      {"[/]", "/", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"[!\xC3\xA9]", "\xC3\xA9", false},
      {"[!\xC3\xA9]", "\xC3\xA8", true},
      {"a]b", "a]b", true},
      {"{a,b}", "{a,b}", true},  // no alternatives
      {"!a", "!a", true},
      // Separators.
      {"photos\\2019", "photos/2019", true},
      {"a\\*", "a/b", true},
      {"a/*", "a/b/c", true},
      // Two stars.
      {"**", "", true},
      {"**", "a/b/c", true},
      {"**/b", "b", true},
      {"**/b", "a/b", true},
      {"**/b", "a/x/b", true},
      {"**/b", "ab", false},
      {"a/**", "a/b", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**", "ab", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**/b", "ab", false},
      {"a\\**\\b", "a/x/b", true},
      {"a/**/*.c", "a/x/y.c", true},
      {"a/**/*.c", "a/y.c", true},
      {"a/**/**/b", "a/b", true},
      {"**/**", "x", true},
      {"/**", "a", false},
  };
  for (const auto& c : cases) {
    const auto glob = GlobPattern::parse(c.pattern);
    // An assertion rather than an expectation, since the next line dereferences the result.
    ASSERT_TRUE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

// Two things make a pattern invalid: a set that is never closed, and two or more stars that are
// not exactly "**" as a whole path part. A ] directly after [ or [! is a member of the set, so
// "[]" and "[!]" are still open at their end.
TEST(Glob, RefusesInvalidPatterns) {
  for (const char* invalid : {"[", "[a", "a[b", "[!", "[]", "[!]", "x[]]]/[", "***", "a/***",
                              "****", "a**", "**a", "a**/b", "a/**b", "a/b**", "[*]**", "a\\**b"}) {
    EXPECT_FALSE(GlobPattern::parse(invalid).has_value()) << invalid;
  }
  // Stars inside sets are ordinary characters, so "[*][*][*]" is no triple star, and a ] without
  // an opening bracket stands for itself.
  for (const char* valid : {"**", "**/", "/**", "a/**", "**/a", "a/**/b", "a\\**", "*/*", "*?*",
                            "[*][*][*]", "a]", "!", "\\"}) {
    EXPECT_TRUE(GlobPattern::parse(valid).has_value()) << valid;
  }
}

// Many stars against a long text that almost matches: exponential backtracking would never finish.
TEST(Glob, ManyStarsStayFast) {
  // The text has no b, so each way of sharing out the letters among the stars fails only at the
  // end. Adding "ba" supplies the missing letter, and the same pattern matches.
  const std::string text(2000, 'a');
  const auto stars = GlobPattern::parse("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b*");
  ASSERT_TRUE(stars.has_value());
  EXPECT_FALSE(stars->matches(text));
  EXPECT_TRUE(stars->matches(text + "ba"));

  std::string folders(2000, '/');
  const auto deep = GlobPattern::parse("**/**/**/**/**/**/**/**/**/**/x*");
  ASSERT_TRUE(deep.has_value());
  EXPECT_FALSE(deep->matches(folders));
  EXPECT_TRUE(deep->matches(folders + "xy"));
}

// Random patterns and texts over a small alphabet, checked against the same pattern written as a
// regular expression, so that the greedy matcher is compared with an independent one.
TEST(Glob, AgreesWithRegularExpressions) {
  struct Piece {
    const char* glob;
    const char* regex;
  };
  // Each pair means the same in both notations. The texts hold only a, b and slashes, so the
  // difference between "." and ? at line breaks plays no part.
  const Piece pieces[] = {{"a", "a"}, {"b", "b"},       {"/", "/"},       {"*", ".*"},
                          {"?", "."}, {"[ab]", "[ab]"}, {"[!a]", "[^a]"}, {"[a-b]", "[ab]"}};
  const Piece folders = {"**/", "(?:.*/)?"};
  const Piece below = {"/**", "/.*"};
  // The seed is fixed and the generator is defined by the standard, so a failing pair turns up
  // again in the next run.
  std::mt19937 random(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::string glob;
    std::string regex;
    const int length = static_cast<int>(random() % 7);
    for (int i = 0; i < length; ++i) {
      const bool part_start = glob.empty() || glob.back() == '/';
      const Piece& piece = part_start && random() % 4 == 0 ? folders : pieces[random() % 8];
      // Two single stars in a row would become "**" with another meaning, or an invalid pattern,
      // so this piece is dropped and the pattern gets shorter.
      if (piece.glob[0] == '*' && !glob.empty() && glob.back() == '*')
        continue;
      glob += piece.glob;
      regex += piece.regex;
    }
    if (random() % 5 == 0 && (glob.empty() || glob.back() != '*')) {
      glob += below.glob;
      regex += below.regex;
    }
    const auto compiled = GlobPattern::parse(glob);
    ASSERT_TRUE(compiled.has_value()) << glob;
    const std::regex expected(regex);
    for (int t = 0; t < 30; ++t) {
      std::string text;
      const int text_length = static_cast<int>(random() % 9);
      for (int i = 0; i < text_length; ++i)
        text += "ab/"[random() % 3];
      // regex_match, unlike regex_search, demands the whole text, which is also the rule for a
      // glob.
      EXPECT_EQ(compiled->matches(text), std::regex_match(text, expected))
          << glob << " vs " << text;
    }
  }
}

// The text is compared byte for byte, so the order of the keys, the lack of spaces and null for a
// missing limit are fixed as well. A changed default pattern shows up here.
TEST(Filter, DefaultIsTheStoredText) {
  EXPECT_EQ(scan_filter_to_json(default_scan_filter()),
            R"({"exclude_patterns":["~$*","*.tmp","*.tmp.*","*.swp",".DS_Store","Thumbs.db",)"
            R"("desktop.ini","$RECYCLE.BIN","System Volume Information"],"include_patterns":[],)"
            R"("min_size_bytes":null,"max_size_bytes":null,"skip_hidden":false,)"
            R"("follow_symlinks":false})");
}

// A pattern without a slash applies to any part of the path, so "$RECYCLE.BIN" excludes the files
// inside that folder. Case counts, which is why THUMBS.DB is accepted, and "*.tmp" does not reach
// x.tmpl because it must match to the end of the name.
TEST(Filter, DefaultExclusions) {
  const CompiledFilter filter = compile(default_scan_filter());
  const struct {
    const char* path;
    Verdict verdict;
  } cases[] = {
      {"x.tmp", Verdict::excluded},
      {"dir/x.tmp", Verdict::excluded},
      {"x.tmp.1", Verdict::excluded},
      {"a/b/x.swp", Verdict::excluded},
      {"~$report.docx", Verdict::excluded},
      {"docs/~$report.docx", Verdict::excluded},
      {"Thumbs.db", Verdict::excluded},
      {"x/Thumbs.db", Verdict::excluded},
      {"THUMBS.DB", Verdict::accepted},
      {"$RECYCLE.BIN/file", Verdict::excluded},
      {"System Volume Information/x", Verdict::excluded},
      {"a/.DS_Store", Verdict::excluded},
      {"report.docx", Verdict::accepted},
      {"x.tmpl", Verdict::accepted},
      {".git/config", Verdict::accepted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify(filter, c.path, 10), c.verdict) << c.path;
  EXPECT_FALSE(may_enter(filter, "$RECYCLE.BIN"));
  EXPECT_FALSE(may_enter(filter, "d/System Volume Information"));
  EXPECT_TRUE(may_enter(filter, "d/Volume"));
}

// A pattern is tried against the whole path, its suffixes, its leading prefixes and its single
// parts. For x/a/b/y the prefixes are x, x/a and x/a/b and the suffixes a/b/y, b/y and y; "a/b" is
// none of them, while "x/a" is a prefix.
TEST(Filter, PathCandidatesInEveryPosition) {
  const struct {
    const char* pattern;
    const char* path;
    bool excluded;
  } cases[] = {
      {"build", "build/out/x.o", true},  // leading prefix
      {"build", "src/build/x", true},    // single part
      {"build", "src/builder/x", false},
      {"docs/*.pdf", "docs/a.pdf", true},          // whole path
      {"docs/*.pdf", "project/docs/a.pdf", true},  // suffix
      {"docs/*.pdf", "docs/a.txt", false},
      {"a/b", "x/a/b/y", false},  // neither a suffix nor a leading prefix
      {"x/a", "x/a/b/y", true},   // leading prefix of two parts
      {"a/b", "a/b/c", true},
      {"b/c", "a/b/c", true},
  };
  for (const auto& c : cases) {
    ScanFilter rules;
    rules.exclude_patterns = {c.pattern};
    const CompiledFilter filter = compile(rules);
    EXPECT_EQ(classify(filter, c.path, 0) == Verdict::excluded, c.excluded)
        << c.pattern << " vs " << c.path;
  }
}

// A folder is closed only when everything below it would be excluded by a pattern or as hidden.
TEST(Filter, FolderQuestion) {
  ScanFilter rules;
  rules.exclude_patterns = {"node_modules/**", "photos\\2019", "  cache  "};
  rules.include_patterns = {"*.docx"};
  rules.min_size_bytes = 1'000'000;
  const CompiledFilter filter = compile(rules);
  EXPECT_TRUE(may_enter(filter, ""));
  EXPECT_FALSE(may_enter(filter, "node_modules"));
  EXPECT_FALSE(may_enter(filter, "web/node_modules"));
  EXPECT_FALSE(may_enter(filter, "web/node_modules/lib"));
  EXPECT_FALSE(may_enter(filter, "photos/2019"));
  EXPECT_FALSE(may_enter(filter, "cache"));
  EXPECT_TRUE(may_enter(filter, "photos/2020"));
  EXPECT_TRUE(may_enter(filter, "node_modules_old"));
  EXPECT_TRUE(may_enter(filter, "a"));  // includes and sizes never close a folder
  EXPECT_EQ(classify(filter, "node_modules/x.docx", 2'000'000), Verdict::excluded);

  ScanFilter everything;
  everything.exclude_patterns = {"**"};
  const CompiledFilter all = compile(everything);
  // The empty path is the root of the walk. It stays open even when "**" excludes everything
  // inside it.
  EXPECT_TRUE(may_enter(all, ""));
  EXPECT_FALSE(may_enter(all, "a"));
  EXPECT_FALSE(may_enter(all, "a/b"));
  EXPECT_EQ(classify(all, "x", 1), Verdict::excluded);
}

TEST(Filter, IncludeList) {
  // Keys missing from the JSON take their default values, so the default exclusions come along
  // with this include list.
  ScanFilter rules = *scan_filter_from_json(R"({"include_patterns":["*.docx"]})");
  const CompiledFilter filter = compile(rules);
  EXPECT_EQ(classify(filter, "a/b.docx", 1), Verdict::accepted);
  EXPECT_EQ(classify(filter, "a/b.txt", 1), Verdict::not_included);
  EXPECT_EQ(classify(filter, "a/x.tmp", 1), Verdict::excluded);  // the defaults still apply
  EXPECT_TRUE(may_enter(filter, "a"));

  // Blank and invalid include patterns are ignored. If none usable is left, the list counts as
  // empty and lets everything through; otherwise a mistyped pattern would shut out every file.
  for (const char* unusable : {"   ", "[abc", "\xE3\x80\x80\t"}) {
    ScanFilter blank;
    blank.include_patterns = {unusable};
    EXPECT_EQ(classify(compile(blank), "a/b.txt", 1), Verdict::accepted) << unusable;
  }
}

TEST(Filter, SizeLimitsAreInclusive) {
  ScanFilter rules;
  rules.min_size_bytes = 100;
  rules.max_size_bytes = 200;
  const CompiledFilter filter = compile(rules);
  EXPECT_EQ(classify(filter, "f", 99), Verdict::too_small);
  EXPECT_EQ(classify(filter, "f", 100), Verdict::accepted);
  EXPECT_EQ(classify(filter, "f", 200), Verdict::accepted);
  EXPECT_EQ(classify(filter, "f", 201), Verdict::too_large);

  // The highest limit must still admit a file of exactly that size, so the comparison must not add
  // one to the limit.
  rules.max_size_bytes = UINT64_MAX;
  EXPECT_EQ(classify(compile(rules), "f", UINT64_MAX), Verdict::accepted);
}

// Each file below breaks several rules, and the first in the order hidden, excluded, not included,
// size gives the verdict. For instance x.log with size 1 is on the include list and also too
// small, but it is reported as excluded.
TEST(Filter, VerdictOrder) {
  ScanFilter rules;
  rules.skip_hidden = true;
  rules.exclude_patterns = {"*.log"};
  rules.include_patterns = {"*.txt", "*.log"};
  rules.min_size_bytes = 10;
  rules.max_size_bytes = 5;  // nothing passes both limits; the minimum answers first
  const CompiledFilter filter = compile(rules);
  EXPECT_EQ(classify(filter, ".a/x.log", 1), Verdict::hidden);
  EXPECT_EQ(classify(filter, "x.log", 1), Verdict::excluded);
  EXPECT_EQ(classify(filter, "x.doc", 1), Verdict::not_included);
  EXPECT_EQ(classify(filter, "x.txt", 1), Verdict::too_small);
  EXPECT_EQ(classify(filter, "x.txt", 50), Verdict::too_large);
}

// A path is hidden when any of its parts starts with a dot, except the parts "." and ".."
// themselves. "..." and "..b" are ordinary names and therefore hidden.
TEST(Filter, HiddenPaths) {
  const struct {
    const char* path;
    bool hidden;
  } cases[] = {
      {".git/config", true}, {"a/.cache/x", true}, {"a/..b/c", true}, {"a/./b", false},
      {"a/../b", false},     {".", false},         {"..", false},     {"a.b/c", false},
      {"a/b.", false},       {"", false},          {"a/.x", true},    {"...", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_hidden_path(c.path), c.hidden) << c.path;

  ScanFilter rules;
  rules.skip_hidden = true;
  // Without exclusions only the hidden rule can refuse a path here.
  rules.exclude_patterns.clear();
  const CompiledFilter filter = compile(rules);
  EXPECT_EQ(classify(filter, ".git/config", 1), Verdict::hidden);
  EXPECT_EQ(classify(filter, "a/./b", 1), Verdict::accepted);
  EXPECT_FALSE(may_enter(filter, "a/.cache"));
  EXPECT_TRUE(may_enter(filter, "a/b"));
  EXPECT_EQ(classify(compile(ScanFilter{}), ".git/config", 1), Verdict::accepted);
}

// Patterns come back exactly as typed, with their spaces, so that a user can recognise them.
// Exclusions come before inclusions, and blank entries are not reported, since they are merely
// ignored.
TEST(Filter, InvalidPatternsAsTyped) {
  ScanFilter rules;
  rules.exclude_patterns = {" [abc ", "ok", "a**", "\xC2\xA0"};
  rules.include_patterns = {"   ", "***", "*.txt", ""};
  EXPECT_EQ(invalid_patterns(rules), (std::vector<std::string>{" [abc ", "a**", "***"}));
  EXPECT_TRUE(invalid_patterns(default_scan_filter()).empty());
}

TEST(Filter, TrimsUnicodeWhiteSpace) {
  ScanFilter rules;
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+0085 next line.
  rules.exclude_patterns = {"\xE3\x80\x80report.txt\xC2\xA0", "\xE2\x80\xA8\xC2\x85notes\n",
                            // U+200B zero-width space is not white space.
                            "\xE2\x80\x8B"
                            "draft"};
  const CompiledFilter filter = compile(rules);
  EXPECT_EQ(classify(filter, "a/report.txt", 1), Verdict::excluded);
  EXPECT_EQ(classify(filter, "notes", 1), Verdict::excluded);
  // The zero-width space stays part of the pattern, so the plain name does not match it, and the
  // name that carries the character does.
  EXPECT_EQ(classify(filter, "draft", 1), Verdict::accepted);
  EXPECT_EQ(classify(filter,
                     "\xE2\x80\x8B"
                     "draft",
                     1),
            Verdict::excluded);
}

// Backslashes become slashes, and bytes that are not valid UTF-8 become U+FFFD. The overlong form
// of a slash gives two replacements and never a slash, so it cannot create a path separator. A
// character cut short gives one replacement for all its bytes, as "\xE2\x82" shows.
TEST(Filter, SlashForm) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"a/b", "a/b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slash_form(c.in), c.out) << c.in;
}

// The values are chosen for what a careless writer would lose: quotes, control characters, an
// empty pattern, a limit of 0, which differs from no limit, and a number too large for a double to
// hold exactly.
TEST(FilterJson, RoundTrip) {
  ScanFilter rules;
  rules.exclude_patterns = {"quote\" back\\slash",
                            "tab\t nl\n cr\r",
                            std::string("nul\0\x1f", 5),
                            "caf\xC3\xA9 \xF0\x9F\x98\x80",
                            "/**",
                            ""};
  rules.include_patterns = {"*.docx"};
  rules.min_size_bytes = 0;
  rules.max_size_bytes = UINT64_MAX;
  rules.skip_hidden = true;
  rules.follow_symlinks = true;
  const std::string json = scan_filter_to_json(rules);
  EXPECT_NE(json.find(R"("quote\" back\\slash")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("nul\u0000\u001f")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("max_size_bytes":18446744073709551615,)"), std::string::npos) << json;
  EXPECT_EQ(scan_filter_from_json(json), rules);
  EXPECT_EQ(scan_filter_from_json(scan_filter_to_json(default_scan_filter())),
            default_scan_filter());

  ScanFilter broken;
  // A byte that is not valid UTF-8 is replaced when writing, so the JSON stays readable, though
  // this pattern does not survive a round trip unchanged. The 28 bytes compared reach just past
  // the pattern's closing quote, with U+FFFD taking three of them.
  broken.exclude_patterns = {"a\xFFz"};
  EXPECT_EQ(scan_filter_to_json(broken).substr(0, 28), "{\"exclude_patterns\":[\"a\xEF\xBF\xBDz\"");
}

TEST(FilterJson, ReadsPartialAndSpacedObjects) {
  EXPECT_EQ(scan_filter_from_json("{}"), default_scan_filter());
  EXPECT_EQ(scan_filter_from_json(" \n\t{ } \r\n"), default_scan_filter());

  const auto read = scan_filter_from_json(
      R"({ "max_size_bytes" : 5 , "other" : {"x":[1,-2.5e+3,true,null,"\u00e9"]},)"
      R"( "skip_hidden":true, "exclude_patterns":[ "a\/b", "\u00e9\ud83d\ude00\n" ],)"
      R"( "min_size_bytes": null })");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->exclude_patterns,
            (std::vector<std::string>{"a/b", "\xC3\xA9\xF0\x9F\x98\x80\n"}));
  EXPECT_TRUE(read->include_patterns.empty());
  // null is how "no limit" is written, so it reads as an empty optional and not as 0.
  EXPECT_EQ(read->min_size_bytes, std::nullopt);
  EXPECT_EQ(read->max_size_bytes, 5u);
  EXPECT_TRUE(read->skip_hidden);
  EXPECT_FALSE(read->follow_symlinks);
}

// A text is refused as a whole, never read in part: wrong types, repeated keys and anything after
// the closing brace all give nothing. Limits must be plain whole numbers, so even -0, 1.0 and 1e3
// are refused, as is 18446744073709551616, one more than 64 bits can hold. Unknown keys may have
// any value, but it must be valid JSON.
TEST(FilterJson, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "null",
      "[]",
      "{",
      "{} x",
      "{}{}",
      R"({"skip_hidden":1})",
      R"({"skip_hidden":"true"})",
      R"({"skip_hidden":null})",
      R"({"exclude_patterns":"*.tmp"})",
      R"({"exclude_patterns":[1]})",
      R"({"exclude_patterns":[null]})",
      R"({"exclude_patterns":null})",
      R"({"exclude_patterns":["a",]})",
      R"({"min_size_bytes":-1})",
      R"({"min_size_bytes":-0})",
      R"({"min_size_bytes":1.5})",
      R"({"min_size_bytes":1.0})",
      R"({"min_size_bytes":1e3})",
      R"({"min_size_bytes":"5"})",
      R"({"min_size_bytes":01})",
      R"({"max_size_bytes":18446744073709551616})",
      R"({"max_size_bytes":99999999999999999999999})",
      R"({"skip_hidden":true,})",
      R"({"skip_hidden" true})",
      R"({skip_hidden:true})",
      R"({'skip_hidden':true})",
      R"({"skip_hidden":tru})",
      R"({"skip_hidden":truex})",
      R"({"skip_hidden":true,"skip_hidden":false})",  // a repeated key
      R"({"exclude_patterns":["\x"]})",
      R"({"exclude_patterns":["\u12"]})",
      R"({"exclude_patterns":["\ud83d"]})",  // lone high surrogate
      R"({"exclude_patterns":["\ud83dx"]})",
      R"({"exclude_patterns":["\ud83d\u0041"]})",
      R"({"exclude_patterns":["\ude00"]})",  // lone low surrogate
      "{\"exclude_patterns\":[\"a\nb\"]}",   // raw control character
      "{\"exclude_patterns\":[\"a\xFF\"]}",  // not UTF-8
      "{\"exclude_patterns\":[\"abc]}",
      R"({"other":[1,2})",
      R"({"other":01})",
      R"({"other":1.})",
      R"({"other":.5})",
      R"({"other":+1})",
      R"({"other":NaN})",
      "{\"skip_hidden\":true}\x0b",  // vertical tab is not JSON white space
  };
  for (const char* text : cases)
    EXPECT_EQ(scan_filter_from_json(text), std::nullopt) << text;

  // Nesting is limited, since a reader that calls itself for each bracket could run out of stack.
  // A depth of 100000 is refused even though the brackets match and the key is unknown.
  std::string deep = R"({"other":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(scan_filter_from_json(deep), std::nullopt);
  std::string nested = R"({"other":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // A depth of 100 is still read, and the unknown key leaves all the defaults in place.
  EXPECT_EQ(scan_filter_from_json(nested), default_scan_filter());
}

}  // namespace
}  // namespace kesto
