// The option parser: argument syntax, value syntaxes, messages and the usage
// listing, byte for byte.
#include "runtime/text/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/io.h"

namespace rt::text {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// The two int64 limits mark the edges in the Int64 and duration tables: the largest and smallest
// values that must still parse, next to rows that go one past them and must fail.
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// The count mode's fourteen options, registered in their usual order.
struct CountFlags {
  // Members are initialised in declaration order. The set takes the address of this writer, and
  // each pointer below comes from a call on the set, so the writer must stay first and the set
  // second.
  StringWriter out;
  FlagSet set{"wordtally", &out};
  // Registering an option returns a pointer to its value. The tests read their results through
  // these pointers after Parse, and they see the default if the option was not given.
  std::string* text = set.String("text", "", "text to count");
  std::string* batch = set.String("batch", "", "texts separated by |");
  std::string* file = set.String("file", "", "path to one text input");
  // The trailing underscore keeps the member clear of the C library's stdin macro.
  bool* stdin_ = set.Bool("stdin", false, "read one text input from stdin");
  bool* input_json = set.Bool("input-json", false, "decode file or stdin as a JSON object with text");
  bool* json = set.Bool("json", false, "encode results as JSON");
  std::string* append = set.String("append", "", "append one batch item");
  bool* drop_first = set.Bool("drop-first", false, "omit the first batch item");
  std::string* lookup = set.String("lookup", "", "look up one batch task ID");
  bool* list_ids = set.Bool("list-ids", false, "list batch task IDs in submission order");
  int64_t* max_words = set.Int64("max-words", 3, "maximum number of words");
  int64_t* workers = set.Int64("workers", 1, "number of workers (1 to 128)");
  int64_t* queue_capacity = set.Int64("queue-capacity", 1, "pending task slots (1 to 128)");
  // A default of 0s counts as zero, so the usage listing shows no "(default ...)" for it, whereas
  // max-words shows its 3.
  nanoseconds* timeout = set.Duration("timeout", 0s, "maximum time to process tasks (0 stops immediately)");

  // Names of the options Parse set, comma-separated, in visiting order.
  std::string Visited() const {
    std::string names;
    // The comma goes in only once names holds something, so json and then stdin give "json,stdin"
    // with no leading comma.
    set.Visit([&](const FlagSet::Flag& f) { names += (names.empty() ? "" : ",") + f.name; });
    return names;
  }
};

// The listing goes in name order, not in the order CountFlags registers the options. Options other
// than booleans show a type word, and defaults of "", false and zero are left out. Several tests
// compare this text whole, so a changed name, help text or default in CountFlags needs the same
// change here.
const char kCountUsage[] =
    "Usage of wordtally:\n"
    "  -append string\n"
    "    \tappend one batch item\n"
    "  -batch string\n"
    "    \ttexts separated by |\n"
    "  -drop-first\n"
    "    \tomit the first batch item\n"
    "  -file string\n"
    "    \tpath to one text input\n"
    "  -input-json\n"
    "    \tdecode file or stdin as a JSON object with text\n"
    "  -json\n"
    "    \tencode results as JSON\n"
    "  -list-ids\n"
    "    \tlist batch task IDs in submission order\n"
    "  -lookup string\n"
    "    \tlook up one batch task ID\n"
    "  -max-words int\n"
    "    \tmaximum number of words (default 3)\n"
    "  -queue-capacity int\n"
    "    \tpending task slots (1 to 128) (default 1)\n"
    "  -stdin\n"
    "    \tread one text input from stdin\n"
    "  -text string\n"
    "    \ttext to count\n"
    "  -timeout duration\n"
    "    \tmaximum time to process tasks (0 stops immediately)\n"
    "  -workers int\n"
    "    \tnumber of workers (1 to 128) (default 1)\n";

// Each row is parsed by a fresh CountFlags, and then the values, the leftover arguments, the
// visited names and the output are all checked. For "--text a -- --json", text takes "a", "--" is
// dropped, "--json" is left over and json stays false.
TEST(FlagSetTest, ParsesArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    // These initialisers repeat the defaults registered in CountFlags, so that a row names only
    // what its arguments change. A new default there must be copied here.
    std::string text = "";
    bool stdin_ = false;
    bool json = false;
    int64_t workers = 1;
    nanoseconds timeout = 0s;
    // What Args() must return: the arguments after the point where option parsing stopped, in
    // their original order.
    std::vector<std::string> left = {};
    // An option counts as visited when it was given, even if its value equals the default, as in
    // "--stdin=false", and it is listed once however often it was given.
    std::string visited = "";
  } cases[] = {
      {.args = {}},
      {.args = {"--text", "a b"}, .text = "a b", .visited = "text"},
      {.args = {"-text", "a b"}, .text = "a b", .visited = "text"},
      {.args = {"-text=a=b"}, .text = "a=b", .visited = "text"},
      {.args = {"--text="}, .visited = "text"},
      // A value is the next argument even when it looks like an option.
      {.args = {"--text", "--json"}, .text = "--json", .visited = "text"},
      {.args = {"--text", ""}, .visited = "text"},
      {.args = {"-json", "--stdin"}, .stdin_ = true, .json = true, .visited = "json,stdin"},
      // Booleans take a value only after "=".
      {.args = {"--stdin", "false"}, .stdin_ = true, .left = {"false"}, .visited = "stdin"},
      {.args = {"--stdin=false"}, .visited = "stdin"},
      {.args = {"--stdin=0", "--json=T"}, .json = true, .visited = "json,stdin"},
      {.args = {"--stdin=1", "--stdin=False"}, .visited = "stdin"},
      // The last occurrence wins.
      {.args = {"--workers", "2", "-workers=5"}, .workers = 5, .visited = "workers"},
      {.args = {"--workers", "-1"}, .workers = -1, .visited = "workers"},
      {.args = {"--timeout", "1.5s"}, .timeout = 1500ms, .visited = "timeout"},
      {.args = {"--timeout=-1s"}, .timeout = -1s, .visited = "timeout"},
      // "--" ends the options and is consumed.
      {.args = {"--text", "a", "--", "--json"}, .text = "a", .left = {"--json"}, .visited = "text"},
      {.args = {"--"}},
      {.args = {"--", "--"}, .left = {"--"}},
      // A lone "-" or any argument without a leading dash ends the options and is kept.
      {.args = {"--text", "a", "-", "--json"}, .text = "a", .left = {"-", "--json"}, .visited = "text"},
      {.args = {"--text", "a", "extra", "--json"},
       .text = "a",
       .left = {"extra", "--json"},
       .visited = "text"},
      {.args = {"serve", "--json"}, .left = {"serve", "--json"}},
      {.args = {"", "--json"}, .left = {"", "--json"}},
      // Visit goes in name order, whatever the order on the command line.
      {.args = {"--workers=3", "--text", "x", "--json", "--stdin"},
       .text = "x",
       .stdin_ = true,
       .json = true,
       .workers = 3,
       .visited = "json,stdin,text,workers"},
  };
  for (const Case& c : cases) {
    // A failure prints the row's arguments, since the line number alone would be the same for
    // every row.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CountFlags f;
    Error err = f.set.Parse(c.args);
    // An Error tests true when it holds a failure. ASSERT leaves the whole test at the first bad
    // row, because the values checked below mean little after a failed parse.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(*f.text, c.text);
    EXPECT_EQ(*f.stdin_, c.stdin_);
    EXPECT_EQ(*f.json, c.json);
    EXPECT_EQ(*f.workers, c.workers);
    // No row gives max-words, so it must keep its default whatever else is parsed.
    EXPECT_EQ(*f.max_words, 3);
    EXPECT_EQ(*f.timeout, c.timeout);
    EXPECT_EQ(f.set.Args(), c.left);
    EXPECT_EQ(f.Visited(), c.visited);
    // A successful parse writes nothing to the set's writer.
    EXPECT_EQ(f.out.str(), "");
  }
}

// Messages name the option with a single dash however it was typed, so "--text" is reported as
// "-text", while a bad syntax message repeats the argument unchanged. Names are case-sensitive:
// "--Json" is not "--json". A refused value is quoted and escaped, which keeps a newline inside it
// from breaking the message line.
TEST(FlagSetTest, ErrorsWriteMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    // The message without its final newline, since it is compared both with the returned error and
    // with the first line written.
    std::string message;
  } cases[] = {
      {{"--serve"}, "flag provided but not defined: -serve"},
      {{"-serve=1"}, "flag provided but not defined: -serve"},
      {{"--text", "a", "--Json"}, "flag provided but not defined: -Json"},
      {{"--text"}, "flag needs an argument: -text"},
      {{"--json", "--timeout"}, "flag needs an argument: -timeout"},
      {{"--workers", "x"}, "invalid value \"x\" for flag -workers: parse error"},
      {{"--workers="}, "invalid value \"\" for flag -workers: parse error"},
      {{"--workers", "a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -workers: parse error"},
      {{"--workers=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -workers: value out of range"},
      {{"--max-words", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -max-words: value out of range"},
      {{"--timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"--timeout", "1d"}, "invalid value \"1d\" for flag -timeout: parse error"},
      {{"--stdin=x"}, "invalid boolean value \"x\" for -stdin: parse error"},
      {{"--stdin="}, "invalid boolean value \"\" for -stdin: parse error"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"---"}, "bad flag syntax: ---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CountFlags f;
    Error err = f.set.Parse(c.args);
    ASSERT_TRUE(err);
    // A bad argument must stay distinguishable from a help request, so that a caller can treat the
    // two differently.
    EXPECT_FALSE(Is(err, ErrHelp()));
    EXPECT_EQ(err.message(), c.message);
    // The same text as in the error comes first, then a newline, then the full listing, with
    // nothing before, between or after.
    EXPECT_EQ(f.out.str(), c.message + "\n" + kCountUsage);
  }
}

TEST(FlagSetTest, ErrorStopsParsingAndKeepsEarlierValues) {
  CountFlags f;
  // Parsing takes "--text a", refuses "zero" for workers and stops there, so "--json" is not
  // reached.
  EXPECT_TRUE(f.set.Parse({"--text", "a", "--workers", "zero", "--json"}));
  EXPECT_EQ(*f.text, "a");
  EXPECT_EQ(*f.workers, 1);  // a refused value leaves the option as it was
  EXPECT_FALSE(*f.json);
  // workers is missing because its value was refused: an option counts as visited only once a
  // value has been accepted.
  EXPECT_EQ(f.Visited(), "text");
}

// When neither h nor help is registered, asking for either gives ErrHelp and the listing, without
// the message line that other errors write first.
TEST(FlagSetTest, HelpRequestWritesOnlyUsage) {
  // "--help=false" still asks for help, because no such option is defined to take the value. In
  // the last row "-h" ends parsing before "--bogus", which would otherwise be reported as not
  // defined.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--help=false"}, {"--text", "a", "-h", "--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CountFlags f;
    Error err = f.set.Parse(args);
    EXPECT_TRUE(Is(err, ErrHelp()));
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(f.out.str(), kCountUsage);
  }
}

// Registering h takes away the built-in meaning of that name alone: "-h" now sets the boolean,
// while the unregistered "-help" still asks for help.
TEST(FlagSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  StringWriter out;
  FlagSet set("tool", &out);
  bool* h = set.Bool("h", false, "show `hints`\nsecond line");
  ASSERT_FALSE(set.Parse({"-h"}));
  EXPECT_TRUE(*h);
  // The same set is parsed a second time. The one listing expected below comes from this call,
  // which also shows that the first parse wrote nothing.
  EXPECT_TRUE(Is(set.Parse({"-help"}), ErrHelp()));
  // A back-quoted word names the value even for a boolean; newlines in the
  // usage text keep the indentation.
  EXPECT_EQ(out.str(), "Usage of tool:\n  -h hints\n    \tshow hints\n    \tsecond line\n");
}

TEST(FlagSetTest, UsageListing) {
  CountFlags count;
  // Calling Usage directly must give the same listing that Parse writes after an error or a help
  // request.
  count.set.Usage();
  EXPECT_EQ(count.out.str(), kCountUsage);

  StringWriter out;
  // The set's name goes into the heading as it stands, including the space.
  FlagSet serve("wordtally serve", &out);
  serve.String("listen", "127.0.0.1:0", "loopback task HTTP listener");
  serve.String("admin", "127.0.0.1:0", "loopback diagnostics listener");
  serve.Int64("workers", 2, "workers (1 to 128)");
  serve.Int64("queue-capacity", 8, "pending tasks (1 to 128)");
  serve.Int64("max-words", 3, "maximum words per task");
  serve.String("http-adapter", "stdlib", "stdlib or radixmux task routes");
  serve.String("sql-dsn", "", "optional PostgreSQL connection string");
  // "--listen" is the last argument, so there is no value to take, and the message and listing
  // follow.
  EXPECT_TRUE(serve.Parse({"--listen"}));
  // String defaults are shown in quotes and integers bare. The empty default of sql-dsn is left
  // out altogether.
  EXPECT_EQ(out.str(),
            "flag needs an argument: -listen\n"
            "Usage of wordtally serve:\n"
            "  -admin string\n"
            "    \tloopback diagnostics listener (default \"127.0.0.1:0\")\n"
            "  -http-adapter string\n"
            "    \tstdlib or radixmux task routes (default \"stdlib\")\n"
            "  -listen string\n"
            "    \tloopback task HTTP listener (default \"127.0.0.1:0\")\n"
            "  -max-words int\n"
            "    \tmaximum words per task (default 3)\n"
            "  -queue-capacity int\n"
            "    \tpending tasks (1 to 128) (default 8)\n"
            "  -sql-dsn string\n"
            "    \toptional PostgreSQL connection string\n"
            "  -workers int\n"
            "    \tworkers (1 to 128) (default 2)\n");
}

// Covers the layout of single entries: where the help text starts, when a default is shown and
// which word names the value.
TEST(FlagSetTest, UsageDefaultsAndLayout) {
  StringWriter out;
  FlagSet set("", &out);
  set.Bool("v", true, "verbose");                       // one-letter boolean: same line
  set.Int64("n", 0, "count");                           // zero default: none shown
  set.Duration("wait", 1500ms, "how long to `delay`");  // back-quoted word replaces "duration"
  // With no help text the second line is still written, holding only the indentation and the
  // default. The default appears in its formatted form, so 2min reads "2m0s".
  set.Duration("d", 2min, "");
  set.Duration("e", -1h, "");
  // The quote inside the default is escaped, as in error messages.
  set.String("q", "a\"b", "");
  // A single back quote has no partner, so it names no value: the type word stays "string" and the
  // text is printed unchanged. A back quote in the option's name has no special meaning either.
  set.String("one`", "", "unmatched ` quote");
  // PrintDefaults writes the entries without the "Usage of" heading.
  set.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -d duration\n    \t (default 2m0s)\n"
            "  -e duration\n    \t (default -1h0m0s)\n"
            "  -n int\n    \tcount\n"
            "  -one` string\n    \tunmatched ` quote\n"
            "  -q string\n    \t (default \"a\\\"b\")\n"
            "  -v\tverbose (default true)\n"
            "  -wait delay\n    \thow long to delay (default 1.5s)\n");
}

TEST(FlagSetTest, LookupGivesDefaultAndCurrentValue) {
  CountFlags f;
  ASSERT_FALSE(f.set.Parse({"--timeout", "90s", "--text", "hi"}));
  const FlagSet::Flag* timeout = f.set.Lookup("timeout");
  ASSERT_NE(timeout, nullptr);
  // default_value keeps the text of the registered default after parsing, while String() formats
  // the current value, so 90s reads "1m30s".
  EXPECT_EQ(timeout->default_value, "0s");
  EXPECT_EQ(timeout->String(), "1m30s");
  EXPECT_EQ(f.set.Lookup("max-words")->String(), "3");
  EXPECT_EQ(f.set.Lookup("text")->String(), "hi");
  // Lookup wants the bare option name: it does not split at "=", and an unknown name gives a null
  // pointer.
  EXPECT_EQ(f.set.Lookup("timeout=90s"), nullptr);
  EXPECT_EQ(f.set.Lookup("serve"), nullptr);
}

// Each value's argument and offset, so that a caller can find the value in
// the original argument memory: after "=" in its own argument, or the whole
// next argument; a value taken as another option's value or refused is not
// one; parsing stops at the first non-option.
TEST(FlagSetTest, SourcesLocateEveryValueGiven) {
  struct Case {
    std::vector<std::string> args;
    // Offsets count bytes from the start of the argument. In "--text=a=b" the value starts at 7,
    // after two dashes, four letters and the first "="; with a single dash it starts at 6. A value
    // that is an argument of its own has offset 0.
    std::vector<std::pair<size_t, size_t>> text;  // (argument, offset) of each --text value
  } cases[] = {
      {{"--text", "a b"}, {{1, 0}}},
      {{"-text", "a b"}, {{1, 0}}},
      {{"--text=a=b"}, {{0, 7}}},
      {{"-text=a"}, {{0, 6}}},
      {{"--text="}, {{0, 7}}},
      {{"--json", "--text", "x", "--text=y", "-text", "z"}, {{2, 0}, {3, 7}, {5, 0}}},
      {{"--batch", "--text", "--json"}, {}},
      {{"--text", "--json"}, {{1, 0}}},
      {{"--max-words", "4", "--", "--text", "x"}, {}},
      {{"plain", "--text", "x"}, {}},
      {{"--json=true", "--text", "x"}, {{2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CountFlags f;
    ASSERT_FALSE(f.set.Parse(c.args));
    std::vector<std::pair<size_t, size_t>> got;
    // Sources are kept in command-line order, including values that a later one overrides, so
    // three --text values give three entries.
    for (const FlagSet::Flag::Source& s : f.set.Lookup("text")->sources) got.emplace_back(s.arg, s.offset);
    EXPECT_EQ(got, c.text);
    // Rows that give no --text value have an empty list, on which back() would be undefined.
    if (!c.text.empty()) {
      const auto [arg, offset] = c.text.back();
      // For "--text=" the offset equals the argument's length, which substr allows and answers
      // with an empty string, matching the empty value.
      EXPECT_EQ(c.args[arg].substr(offset), *f.text);  // the last value given wins
    }
  }
  // A refused value is not recorded.
  CountFlags f;
  // "4" at argument 1 is accepted and recorded. "four" at argument 3 fails, so it must add no
  // second entry.
  EXPECT_TRUE(f.set.Parse({"--max-words", "4", "--max-words", "four"}));
  // The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(f.set.Lookup("max-words")->sources.size(), 1u);
  EXPECT_EQ(f.set.Lookup("max-words")->sources[0].arg, 1u);
}

TEST(FlagSetDeathTest, RedefinitionIsAProgrammingError) {
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to stderr, so the message must get there although the set has no writer. The two
  // registrations differ in type, which shows that the name alone makes the clash.
  EXPECT_DEATH(
      {
        FlagSet set("wordtally", nullptr);
        set.Bool("json", false, "");
        set.String("json", "", "");
      },
      "wordtally flag redefined: json");
}

// The prefix picks the base: 0x is 16, 0b is 2, and 0o or a bare leading 0 is 8, so "017" is 8 + 7
// = 15 and "08" is malformed. The negative side reaches one further than the positive, so
// "-0x8000000000000000" parses while the same digits without the sign are out of range.
TEST(FlagValuesTest, Int64) {
  // kSyntax stands for ErrParse and kRange for ErrRange. The parser must tell malformed text from
  // a well-formed number that does not fit.
  enum Want { kOk, kSyntax, kRange };
  struct Case {
    std::string in;
    Want want;
    // Compared only in kOk rows; failing rows leave it out.
    int64_t value = 0;
  } cases[] = {
      {"0", kOk, 0},
      {"-0", kOk, 0},
      {"+7", kOk, 7},
      {"-12345", kOk, -12345},
      {"0x10", kOk, 16},
      {"-0X1f", kOk, -31},
      {"0o17", kOk, 15},
      {"0O17", kOk, 15},
      {"017", kOk, 15},
      {"-017", kOk, -15},
      {"0b101", kOk, 5},
      {"0B101", kOk, 5},
      {"9223372036854775807", kOk, kMaxInt64},
      {"-9223372036854775808", kOk, kMinInt64},
      {"0x7fffffffffffffff", kOk, kMaxInt64},
      {"-0x8000000000000000", kOk, kMinInt64},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"0x8000000000000000", kRange},
      {"18446744073709551616", kRange},
      {"99999999999999999999", kRange},
      {"99999999999999999999x", kRange},  // the overflow is met before the bad byte
      // Underscores stand between digits, or after a base prefix.
      {"1_000", kOk, 1000},
      {"0x_1F", kOk, 31},
      {"0_17", kOk, 15},
      {"0b_1_0_1", kOk, 5},
      {"-0x_1_2", kOk, -18},
      {"_1", kSyntax},
      {"1__0", kSyntax},
      {"1_", kSyntax},
      {"0x_", kSyntax},
      {"0x1__2", kSyntax},
      {"-_1", kSyntax},
      {"", kSyntax},
      {"-", kSyntax},
      {"+-1", kSyntax},
      {"--1", kSyntax},
      {"0x", kSyntax},
      {"0b", kSyntax},
      {"0o", kSyntax},
      {"08", kSyntax},
      {"0b102", kSyntax},
      {"0xg", kSyntax},
      {"0x+f", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1.0", kSyntax},
      {"1e3", kSyntax},
      {"12345x", kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // No row expects 42, so the value shows whether the parser wrote its result: a success must
    // replace it and a failure must leave it alone.
    int64_t v = 42;
    Error err = ParseInt64(c.in, &v);
    switch (c.want) {
      case kOk:
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(v, c.value);
        break;
      case kSyntax:
        EXPECT_TRUE(Is(err, ErrParse()));
        EXPECT_EQ(v, 42);
        break;
      case kRange:
        EXPECT_TRUE(Is(err, ErrRange()));
        EXPECT_EQ(v, 42);
        break;
    }
  }
}

// A duration is a sum of number and unit pairs in any order, with one sign in front for the whole,
// so "-2m3.4s" is -(2min + 3.4s). A unit is required except for a plain zero. In the row for 20min
// the exact product lies a tiny fraction of a nanosecond below 20 minutes, so cutting it off would
// give one nanosecond too few.
TEST(FlagValuesTest, Duration) {
  struct Case {
    std::string in;
    // One flag is enough because overflow gives ErrParse too, unlike in ParseInt64. For example,
    // "9223372036854776us" is 193ns above the largest count and is refused just like "1d".
    bool ok;
    nanoseconds value = 0ns;
  } cases[] = {
      {"0", true, 0ns},
      {"-0", true, 0ns},
      {"+0", true, 0ns},
      {"0s", true, 0ns},
      {"300ms", true, 300ms},
      {"1.5s", true, 1500ms},
      {"2m", true, 2min},
      {"1h", true, 1h},
      {"-1s", true, -1s},
      {"+5s", true, 5s},
      {"1h2m", true, 1h + 2min},
      {"1h2m3s", true, 1h + 2min + 3s},
      {".5s", true, 500ms},
      {"5.s", true, 5s},
      {"10ns", true, 10ns},
      {"11us", true, 11us},
      {"12\xC2\xB5s", true, 12us},  // micro sign
      {"12\xCE\xBCs", true, 12us},  // Greek mu
      {"10.5s4m", true, 4min + 10500ms},
      {"-2m3.4s", true, -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", true, 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", true, 20min},
      {"0.830103483285477580700h", true, 49min + 48s + 372539827ns},
      {"9223372036854775807ns", true, nanoseconds(kMaxInt64)},
      {"9223372036s854ms775us807ns", true, nanoseconds(kMaxInt64)},
      {"-9223372036854775808ns", true, nanoseconds(kMinInt64)},
      {"-2562047h47m16.854775808s", true, nanoseconds(kMinInt64)},
      {"5", false},
      {"", false},
      {"-", false},
      {"s", false},
      {".", false},
      {".s", false},
      {"+.s", false},
      {"1d", false},
      {"1 s", false},
      {"1S", false},
      {"1.5", false},
      {"\x85\x85", false},
      {"9223372036854775808ns", false},
      {"-9223372036854775809ns", false},
      {"9223372036854776us", false},
      {"3000000h", false},
      {"99999999999999999999s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // No row expects 7ns, so a value left untouched can be told from one that was written.
    nanoseconds v = 7ns;
    Error err = ParseDuration(c.in, &v);
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      // Comparing the raw counts makes a failure print plain integers.
      EXPECT_EQ(v.count(), c.value.count());
    } else {
      EXPECT_TRUE(Is(err, ErrParse()));
      EXPECT_EQ(v, 7ns);
    }
  }
}

// Exactly six spellings are accepted for each value. Mixed case such as "tRUE" is refused, and a
// leading space is not trimmed.
TEST(FlagValuesTest, Bool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected result, so a parse that reports success without
    // writing would fail the test.
    bool b = false;
    EXPECT_FALSE(ParseBool(s, &b)) << s;
    EXPECT_TRUE(b) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_FALSE(ParseBool(s, &b)) << s;
    EXPECT_FALSE(b) << s;
  }
  for (const char* s : {"", "yes", "tRUE", "truE", "2", " true", "on"}) {
    bool b = true;
    EXPECT_TRUE(Is(ParseBool(s, &b), ErrParse())) << s;
  }
}

// Below one second a single unit is used, with a fraction if needed, so 2200us is "2.2ms". From
// one second up the form is hours, minutes and seconds: leading zero units are dropped but lower
// ones are kept, as in "1h0m0s". The smallest count needs care, because its magnitude does not fit
// in int64.
TEST(FlagValuesTest, FormatDuration) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {-1us, "-1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {-1h, "-1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {nanoseconds(kMaxInt64), "2562047h47m16.854775807s"},
      {nanoseconds(kMinInt64), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want);
    // What formatDuration writes reads back as the same duration.
    nanoseconds back{0};
    // Parsing the expected text ties the two functions together: a change to the written form must
    // remain readable by ParseDuration, including the micro sign and both int64 limits.
    EXPECT_FALSE(ParseDuration(c.want, &back)) << c.want;
    EXPECT_EQ(back, c.d) << c.want;
  }
}

}  // namespace
}  // namespace rt::text
