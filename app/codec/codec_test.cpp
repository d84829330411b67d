/*
 * Checks the codec by sending small sample records through JSON and back, and by comparing the
 * TypeScript text made from the same field lists. The records sit in an unnamed namespace, which
 * is closed while their Names and Fields specialisations are given, since those belong to the
 * enclosing kesto::codec, and reopened for the tests. Each specialisation stands before the first
 * test that uses its type. Between them the records cover defaults, nesting, ranges, omitted keys
 * and refused nulls, so changing a field list also changes the texts expected below.
 */
#include "app/codec/codec.h"

#include <sstream>

#include <gtest/gtest.h>

#include "app/codec/declarations.h"

namespace kesto::codec {
namespace {

// Its Names carry no TypeScript name, so the union is written out where the type is used; Level
// below has one and becomes an alias.
enum class Colour { red, green };

struct Slot {
  uint32_t hour = 0;
  std::optional<uint32_t> weekday;
  bool operator==(const Slot&) const = default;
};

struct Sample {
  std::string name;
  Colour colour = Colour::red;
  bool enabled = true;
  std::optional<std::string> note;
  std::vector<Slot> slots;
  int64_t size = 0;
  bool operator==(const Sample&) const = default;
};

enum class Level { low, high };

// A TextNames keeps a span over these texts and a field keeps a pointer to the TextNames, so both
// need to outlive the field lists; at namespace scope they do.
constexpr std::string_view kStatusNames[] = {"open", "closed"};
constexpr TextNames kStatus{"Status", kStatusNames};

struct Notice {
  int64_t id = 0;
  std::string status;
  std::optional<std::string> error;
};

struct Prefs {
  bool dark = false;
  // A default other than zero, so that a value left by an absent key can be told from a zeroed
  // one.
  uint32_t size = 10;
};

struct Call {
  int64_t job_id = 0;
  std::optional<Prefs> prefs;
};

struct Reading {
  Level level = Level::low;
  std::optional<Level> previous;
  std::vector<Sample> samples;
};

}  // namespace

template <>
struct Names<Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::array values = {std::pair{Level::low, "low"},
                                        std::pair{Level::high, "high"}};
};

template <>
struct Fields<Reading> {
  static constexpr std::string_view name = "Reading";
  static constexpr auto list = std::tuple{
      field("level", &Reading::level),
      field("previous", &Reading::previous).optional(),
      field("samples", &Reading::samples),
  };
};

template <>
struct Names<Colour> {
  static constexpr std::array values = {std::pair{Colour::red, "red"},
                                        std::pair{Colour::green, "green"}};
};

template <>
struct Fields<Slot> {
  static constexpr std::string_view name = "Slot";
  // Both bounds are inclusive: hour 23 reads and 24 is refused.
  static constexpr auto list = std::tuple{
      field("hour", &Slot::hour).within(0, 23),
      field("weekday", &Slot::weekday).optional(),
  };
};

template <>
struct Fields<Sample> {
  static constexpr std::string_view name = "Sample";
  // Optional here is about the key, not the member: enabled is a plain bool that keeps its default
  // when the key is missing, while note has an empty state of its own.
  static constexpr auto list = std::tuple{
      field("name", &Sample::name).refused_with("Donnez un nom."),
      field("colour", &Sample::colour),
      field("enabled", &Sample::enabled).optional(),
      field("note", &Sample::note).optional(),
      field("slots", &Sample::slots),
      field("size", &Sample::size),
  };
};

template <>
struct Fields<Notice> {
  static constexpr std::string_view name = "Notice";
  static constexpr auto list = std::tuple{
      field("id", &Notice::id),
      field("status", &Notice::status).shown_as(kStatus),
      field("error", &Notice::error).omitted_when_empty(),
  };
};

template <>
struct Fields<Prefs> {
  static constexpr std::string_view name = "Prefs";
  // The codec looks for the presence of this member and does not read its value.
  static constexpr bool nulls_refused = true;
  static constexpr auto list = std::tuple{
      field("dark", &Prefs::dark).optional(),
      field("size", &Prefs::size).optional(),
  };
};

template <>
struct Fields<Call> {
  // The tests use Call for its inline argument type alone, which does not read the name, hence
  // maybe_unused.
  [[maybe_unused]] static constexpr std::string_view name = "Call";
  static constexpr auto list = std::tuple{
      field("jobId", &Call::job_id),
      field("prefs", &Call::prefs).optional(),
  };
};

namespace {

TEST(Codec, ReadsWhatItWritesInTheDeclaredKeyOrder) {
  // Covers the edges that must survive both ways: the top hour 23, a weekday without a value, and
  // a negative size, which is read through the signed branch.
  const Sample sample{"Documents", Colour::green, false, std::nullopt, {{7, 2}, {23, {}}}, -5};
  const Json written = encode(sample);
  EXPECT_EQ(dump_json(written),
            R"({"name":"Documents","colour":"green","enabled":false,"note":null,)"
            R"("slots":[{"hour":7,"weekday":2},{"hour":23,"weekday":null}],"size":-5})");
  EXPECT_EQ(decode<Sample>(written), sample);
}

TEST(Codec, RefusesWithTheKeyAndTheFieldsOwnRefusal) {
  struct Case {
    const char* text;
    const char* key;
    const char* refusal;
  };
  // Fields are read in declared order and the first failure ends the reading. A path grows on the
  // way out: hour 24 fails as "hour", the list makes it "0.hour" and the outer field
  // "slots.0.hour". The two large numbers are one past their type's maximum: 4294967296 for
  // uint32_t and 9223372036854775808 for int64_t.
  const Case cases[] = {
      {R"({"colour":"red","slots":[],"size":0})", "name", "Donnez un nom."},
      {R"({"name":null,"colour":"red","slots":[],"size":0})", "name", "Donnez un nom."},
      {R"({"name":3,"colour":"red","slots":[],"size":0})", "name", "Donnez un nom."},
      {R"({"name":"a","colour":"blue","slots":[],"size":0})", "colour", ""},
      {R"({"name":"a","colour":"red","enabled":"yes","slots":[],"size":0})", "enabled", ""},
      {R"({"name":"a","colour":"red","slots":[{"hour":24}],"size":0})", "slots.0.hour", ""},
      {R"({"name":"a","colour":"red","slots":[{"hour":1},{"hour":-1}],"size":0})", "slots.1.hour",
       ""},
      {R"({"name":"a","colour":"red","slots":[{"hour":1.5}],"size":0})", "slots.0.hour", ""},
      {R"({"name":"a","colour":"red","slots":[{"hour":1,"weekday":4294967296}],"size":0})",
       "slots.0.weekday", ""},
      {R"({"name":"a","colour":"red","slots":{},"size":0})", "slots", ""},
      {R"({"name":"a","colour":"red","slots":[],"size":9223372036854775808})", "size", ""},
      {R"([])", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = decode_text<Sample>(c.text);
    // Stops here if the text was read after all, because there would be no error to look at below.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().key, c.key);
    EXPECT_EQ(read.error().refusal, c.refusal);
  }
}

TEST(Codec, OptionalKeysMayBeAbsentOrNullAndUnknownKeysAreIgnored) {
  const auto read = decode_text<Sample>(
      R"({"name":"a","colour":"red","enabled":null,"slots":[],"size":3,"x":1})");
  ASSERT_TRUE(read.has_value());
  // A null key returns before the member is written, so enabled keeps the true it was built with.
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(read->note, std::nullopt);
  EXPECT_EQ(read->size, 3);
}

TEST(Codec, DeclaresTheRecordForTheScreens) {
  EXPECT_EQ(Wire<Sample>::declaration(false),
            "export interface Sample {\n"
            "  name: string;\n"
            "  colour: \"red\" | \"green\";\n"
            "  enabled: boolean;\n"
            "  note: string | null;\n"
            "  slots: Slot[];\n"
            "  size: number;\n"
            "}\n");
  // As input, enabled gains both the question mark and null although its member is a plain bool: a
  // sender may leave it out or send null.
  EXPECT_EQ(Wire<Sample>::declaration(true),
            "export interface Sample {\n"
            "  name: string;\n"
            "  colour: \"red\" | \"green\";\n"
            "  enabled?: boolean | null;\n"
            "  note?: string | null;\n"
            "  slots: Slot[];\n"
            "  size: number;\n"
            "}\n");
  // An element type containing a space needs the Array form, because in "number | null[]" the
  // brackets would apply to null alone.
  EXPECT_EQ(typescript<std::vector<std::optional<uint32_t>>>(), "Array<number | null>");
}

TEST(Codec, DeclaresEveryRecordAndNamedEnumerationHeldOnce) {
  Declarations declarations;
  // Reading brings in the rest: itself first, then Level from its first field, Sample from its
  // list, and Slot from inside Sample. The two later calls find their types already declared with
  // the same text and add nothing. Colour has no name and so gets no declaration.
  declarations.output<std::vector<Reading>>().output<Sample>().output<std::optional<Slot>>();
  EXPECT_EQ(declarations.text(),
            "export interface Reading {\n"
            "  level: Level;\n"
            "  previous: Level | null;\n"
            "  samples: Sample[];\n"
            "}\n"
            "\n"
            "export type Level = \"low\" | \"high\";\n"
            "\n" +
                Wire<Sample>::declaration(false) + "\n" + Wire<Slot>::declaration(false));
  // Sent and received, a record would need two shapes under one name.
  EXPECT_THROW(Declarations().output<Sample>().input<Sample>(), std::logic_error);
}

TEST(Codec, LeavesOutAnEmptyOmittedKeyAndNarrowsOnlyTheScreensTypeOfATextField) {
  EXPECT_EQ(dump_json(encode(Notice{4, "open", std::nullopt})), R"({"id":4,"status":"open"})");
  EXPECT_EQ(dump_json(encode(Notice{4, "closed", "disque plein"})),
            R"({"id":4,"status":"closed","error":"disque plein"})");
  // The back end reads any text: the names only narrow the screens' type.
  const auto read = decode_text<Notice>(R"({"id":4,"status":"other"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->status, "other");
  EXPECT_EQ(read->error, std::nullopt);

  Declarations declarations;
  declarations.output<Notice>();
  // Status follows Notice because a record is declared before the names its fields use. The null
  // tail of error is cut, since the back end leaves that key out instead of writing null.
  EXPECT_EQ(declarations.text(),
            "export interface Notice {\n"
            "  id: number;\n"
            "  status: Status;\n"
            "  error?: string;\n"
            "}\n"
            "\n"
            "export type Status = \"open\" | \"closed\";\n");
  // A sender may still write null for an omitted key, so the input form keeps the tail.
  EXPECT_NE(Wire<Notice>::declaration(true).find("  error?: string | null;\n"), std::string::npos);
}

TEST(Codec, ARecordThatRefusesNullsTakesAbsentKeysFromItsDefaults) {
  const auto absent = decode_text<Prefs>("{}");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->size, 10u);
  for (const char* text : {R"({"dark":null})", R"({"dark":true,"size":null})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_text<Prefs>(text).has_value());
  }
  // Nulls are looked for before the fields are read, and the error carries the first null key in
  // declared order: dark is true here, so it is size.
  EXPECT_EQ(decode_text<Prefs>(R"({"dark":true,"size":null})").error().key, "size");
  EXPECT_EQ(Wire<Prefs>::declaration(true),
            "export interface Prefs {\n"
            "  dark?: boolean;\n"
            "  size?: number;\n"
            "}\n");
}

TEST(Codec, DeclaresACommandsArgumentsInlineWithTheRecordsTheyHold) {
  // Not yet written by the back end: the record is declared as it is read.
  Declarations read_only;
  // Call itself is not declared, as its type is written inline; the text holds just the Prefs it
  // refers to.
  EXPECT_EQ(read_only.arguments<Call>(), "{ jobId: number; prefs?: Prefs | null }");
  EXPECT_EQ(read_only.text(), Wire<Prefs>::declaration(true));

  // Also written: the form written is kept, and is what the screens send back.
  Declarations written;
  // The order matters: answer declares Prefs as written, and arguments then reuses that form where
  // a plain input call would throw over the differing text.
  EXPECT_EQ(written.answer<std::vector<Prefs>>(), "Prefs[]");
  EXPECT_EQ(written.arguments<Call>(), "{ jobId: number; prefs?: Prefs | null }");
  EXPECT_EQ(written.text(), Wire<Prefs>::declaration(false));
  EXPECT_EQ(written.answer<void>(), "null");
}

// This declaration is written by hand instead of derived from a field list, so the comparison with
// the engine's real output is what keeps the two in step.
TEST(Codec, DeclaresTheScanFilterWithTheKeysTheEngineWrites) {
  const Json filter = scan_filter_to_value(default_scan_filter());
  std::vector<std::string> written;
  for (const auto& [key, value] : filter.items()) {
    written.push_back(key);
  }
  std::vector<std::string> declared;
  std::istringstream lines(Wire<ScanFilter>::declaration());
  for (std::string line; std::getline(lines, line);) {
    // Key lines are the indented ones. In "  skip_hidden: boolean;" the colon is at 13, so 11
    // characters are taken from position 2, giving skip_hidden.
    if (line.starts_with("  ")) {
      declared.push_back(line.substr(2, line.find(':') - 2));
    }
  }
  // Comparing the lists whole checks the order of the keys as well as their names.
  EXPECT_EQ(declared, written);
}

}  // namespace
}  // namespace kesto::codec
