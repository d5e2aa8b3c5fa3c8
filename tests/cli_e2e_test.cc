// The count mode end to end: the built program run with real arguments,
// streams and files. Exit status, standard output and standard error are
// compared byte for byte, and a failed run must leave standard output empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace wordtally {
namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunCommand;
using testsupport::StreamSetup;

const std::string kBinary = WORDTALLY_BINARY;

// Printed alone when the options parse but their combination is not accepted. It leaves out
// --workers, --queue-capacity and --timeout, which the listing below has.
const std::string kUsage =
    "usage: wordtally (--text 'text' | --batch 'text|text' [--append text] [--drop-first] [--lookup ID | "
    "--list-ids] | --file path | --stdin) [--input-json] [--json] [--max-words N]\n";
// Goes to stderr by itself for a help request and after the one-line reason for a parse error,
// with status 2 in both cases. The comparison is byte for byte, so the tabs, the alphabetical
// order and the notes of defaults are part of what is checked, and an option added to the
// program's listing needs its entry here too.
const std::string kListing =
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
const std::string kRange = "workers and queue-capacity must be between 1 and 128\n";
// This message keeps the ": invalid input" ending, while the word-limit failures in the tables
// below end at the number, as in "word count 4 exceeds max-words 3".
const std::string kMaxWords = "max-words must be positive: invalid input\n";
const std::string kBlank = "usage: wordtally: text must not be empty\n";
const std::string kTooBig = "input exceeds 65536 bytes\n";
const std::string kReadFile = "read file: task execution failed\n";
const std::string kReadStdin = "read stdin: task execution failed\n";
const std::string kBadJSON = "invalid JSON input\n";
const std::string kEmptyBatch = "usage: wordtally: batch must contain at least one item\n";
const std::string kDeadline = "task deadline exceeded\n";
const std::string kWriteFailed = "output write failed\n";

// One word followed by blanks up to size bytes.
std::string OneWord(size_t size) {
  // size must be at least 1: with 0 the unsigned size - 1 would wrap to the largest size_t. A
  // single word stays within the word limit at any size, so a refusal can come from the byte limit
  // alone.
  return "a" + std::string(size - 1, ' ');
}

// One task as the JSON output shows it; callers add the brackets and the line end. The status is
// fixed because a run with a failed task prints no documents. Doc(1, 2, 3, 3) gives
// {"id":"task[1]","status":"SUCCEEDED","words":2,"bytes":3,"runes":3}.
std::string Doc(int id, int words, int bytes, int runes) {
  return "{\"id\":\"task[" + std::to_string(id) +
         "]\",\"status\":\"SUCCEEDED\",\"words\":" + std::to_string(words) +
         ",\"bytes\":" + std::to_string(bytes) + ",\"runes\":" + std::to_string(runes) + "}";
}

// Twelve one-word items: "a|a|...|a".
std::string TwelveItems() {
  // Twelve items reach two-digit identifiers, so a listing sorted as text, with task[10] ahead of
  // task[2], would differ from the expected submission order.
  std::string batch = "a";
  for (int i = 1; i < 12; ++i) batch += "|a";
  return batch;
}

std::string IDLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "task[" + std::to_string(i) + "]\n";
  return out;
}

std::string IDArray(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"task[" : "\"task[") + std::to_string(i) + "]\"";
  return out + "]\n";
}

// {"x":[[...]],"text":"a b"} with `arrays` nested arrays in "x": arrays + 1
// levels deep, the object counting as level 1.
std::string Nested(int arrays) {
  // Nested(9999) is 10000 levels and Nested(10000) is 10001, the two sides of the depth limit
  // tested on standard input. The deep member comes first, so the parser has to get through it
  // before it meets the text.
  return "{\"x\":" + std::string(static_cast<size_t>(arrays), '[') +
         std::string(static_cast<size_t>(arrays), ']') + ",\"text\":\"a b\"}";
}

// One run of the program and the exact result expected of it. The tables fill it by position, so
// moving or inserting a field means changing the rows as well.
struct Case {
  std::string name;
  std::vector<std::string> args;  // "@DIR@" stands for the suite's temporary directory
  std::string stdin_bytes;        // piped to the program, then end of stream
  int status;
  std::string out;
  std::string err;
};

// Shares one temporary directory among the suite's tests: it is filled once before the first and
// removed after the last. The tests only read the files, so their order does not matter. Run
// starts the program and checks the general rules of a run; RunTable goes through Run for each row
// and compares the status and both streams.
class CliE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so the template must be an array that can be
    // modified, not a pointer to a literal.
    char tmpl[] = "/tmp/wordtally-cli-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WriteFile("f65536", OneWord(65536));
    WriteFile("f65537", OneWord(65537));
    WriteFile("empty", "");
    WriteFile("prose", "one two\nthree\n");
    WriteFile("doc.json", "{\"text\":\"hi there\"}\n");
    // The frame {"text":""} takes 11 bytes, so the file is 65537 bytes long while its text has
    // 65526. The size check must therefore count the raw input and not the decoded text for this
    // file to be refused as too big.
    WriteFile("big.json", "{\"text\":\"" + std::string(65537 - 11, 'x') + "\"}");
    WriteFile("stdin100k", OneWord(100000));
    ASSERT_EQ(::mkdir((dir_ + "/subdir").c_str(), 0700), 0);
  }

  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << ec.message();
    dir_.clear();
  }

  static void WriteFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    // A short write counts as a failure too, since the size tests depend on every byte being
    // there.
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size())) << path;
    ASSERT_EQ(::close(fd), 0);
  }

  static std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // Runs the program and checks what every run must satisfy: it ended by
  // itself with status 0 or 2, and a failure wrote nothing to stdout.
  static ProcessResult Run(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
    ProcessResult r = RunCommand(kBinary, args, options);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_FALSE(r.timed_out) << "the program did not end in time";
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 2) << r.exit_status;
    if (r.exit_status != 0) {
      EXPECT_EQ(r.out, "") << "stdout must stay empty on failure";
    }
    return r;
  }

  static void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<std::string> args;
      std::string shown;
      // Each argument is taken by value because the placeholder is replaced in it; the table stays
      // unchanged. The first "@DIR@" is replaced, 5 being its length, and long arguments are cut
      // to 80 characters in the trace only.
      for (std::string a : c.args) {
        if (size_t at = a.find("@DIR@"); at != std::string::npos) a.replace(at, 5, dir_);
        shown += " [" + (a.size() > 80 ? a.substr(0, 80) + "..." : a) + "]";
        args.push_back(std::move(a));
      }
      SCOPED_TRACE(c.name + ":" + shown);
      ProcessOptions options;
      options.stdin_bytes = c.stdin_bytes;
      ProcessResult r = Run(args, options);
      EXPECT_EQ(r.exit_status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }

  static std::string dir_;
};

std::string CliE2ETest::dir_;

// A single text prints its counts without an identifier, yet as JSON it is a list of one with
// task[0].
TEST_F(CliE2ETest, SingleText) {
  // Limits take a base prefix: 010 is 8, so 8 words pass and 9 fail with the limit printed in
  // decimal; 0b100 is 4 and 0x80 is 128. Bytes and runes part ways outside ASCII: the accented
  // words have 10 runes in 12 bytes, while each byte of the encoded surrogate is a rune of its
  // own, so with " x" it gives 5 and 5. The information separators are written as two adjacent
  // literals because a "b" right after \x1f would be read as part of the hex escape.
  RunTable({
      {"three words", {"--text", "a b c"}, "", 0, "words=3 bytes=5 runes=5\n", ""},
      {"four words over the default limit",
       {"--text", "a b c d"},
       "",
       2,
       "",
       "word count 4 exceeds max-words 3\n"},
      {"four words with --max-words 4",
       {"--text", "a b c d", "--max-words", "4"},
       "",
       0,
       "words=4 bytes=7 runes=7\n",
       ""},
      {"limit equal to the count passes",
       {"--text", "  hello  world  ", "--max-words", "2"},
       "",
       0,
       "words=2 bytes=16 runes=16\n",
       ""},
      {"limit below the count",
       {"--text", "  hello  world  ", "--max-words", "1"},
       "",
       2,
       "",
       "word count 2 exceeds max-words 1\n"},
      {"octal limit",
       {"--text", "a b c d e f g h", "--max-words", "010"},
       "",
       0,
       "words=8 bytes=15 runes=15\n",
       ""},
      {"octal limit exceeded",
       {"--text", "a b c d e f g h i", "--max-words", "010"},
       "",
       2,
       "",
       "word count 9 exceeds max-words 8\n"},
      {"binary limit", {"--text", "a b c d", "--max-words=0b100"}, "", 0, "words=4 bytes=7 runes=7\n", ""},
      {"hex limit",
       {"--text", "a b c d", "--max-words", "0x3"},
       "",
       2,
       "",
       "word count 4 exceeds max-words 3\n"},
      {"empty text", {"--text", ""}, "", 2, "", kBlank},
      {"empty text after =", {"--text="}, "", 2, "", kBlank},
      {"blanks only", {"--text", "   "}, "", 2, "", kBlank},
      {"ASCII separators only", {"--text", " \t\n\v\f\r"}, "", 2, "", kBlank},
      {"ideographic spaces only", {"--text", "\u3000\u3000"}, "", 2, "", kBlank},
      {"no-break space separates", {"--text", "a\u00a0b"}, "", 0, "words=2 bytes=4 runes=3\n", ""},
      {"zero-width space does not", {"--text", "a\u200bb"}, "", 0, "words=1 bytes=5 runes=3\n", ""},
      {"invalid byte", {"--text", "\xff"}, "", 0, "words=1 bytes=1 runes=1\n", ""},
      {"cut-off sequence", {"--text", "\xe2\x82"}, "", 0, "words=1 bytes=2 runes=2\n", ""},
      {"next line only", {"--text", "\u0085\u0085"}, "", 2, "", kBlank},
      {"Mongolian vowel separator is no separator",
       {"--text", "\u180e"},
       "",
       0,
       "words=1 bytes=3 runes=1\n",
       ""},
      {"byte-order mark is no separator", {"--text", "a\ufeffb"}, "", 0, "words=1 bytes=5 runes=3\n", ""},
      {"information separators are no separators",
       {"--text",
        "a\x1c\x1d\x1e\x1f"
        "b"},
       "",
       0,
       "words=1 bytes=6 runes=6\n",
       ""},
      {"encoded surrogate", {"--text", "\xed\xa0\x80 x"}, "", 0, "words=2 bytes=5 runes=5\n", ""},
      {"accented words", {"--text", "na\u00efve caf\u00e9"}, "", 0, "words=2 bytes=12 runes=10\n", ""},
      {"JSON", {"--text", "hi", "--json"}, "", 0, "[" + Doc(0, 1, 2, 2) + "]\n", ""},
      {"single dash, = value", {"-text=a b", "-json"}, "", 0, "[" + Doc(0, 2, 3, 3) + "]\n", ""},
      {"value holding =", {"--text=a=b"}, "", 0, "words=1 bytes=3 runes=3\n", ""},
      {"value starting with a dash", {"--text", "-a"}, "", 0, "words=1 bytes=2 runes=2\n", ""},
      {"last value wins", {"--text", "a", "--text", "b c"}, "", 0, "words=2 bytes=3 runes=3\n", ""},
      {"-- ends the options", {"--text", "a", "--"}, "", 0, "words=1 bytes=1 runes=1\n", ""},
      {"--stdin=false selects nothing",
       {"--text", "a", "--stdin=false"},
       "",
       0,
       "words=1 bytes=1 runes=1\n",
       ""},
      {"standard input is not read", {"--text", "a"}, "x y z w", 0, "words=1 bytes=1 runes=1\n", ""},
      {"widest pool",
       {"--text", "a", "--workers", "128", "--queue-capacity", "128"},
       "",
       0,
       "words=1 bytes=1 runes=1\n",
       ""},
      {"hex pool", {"--text", "a", "--workers", "0x80"}, "", 0, "words=1 bytes=1 runes=1\n", ""},
  });
}

// Whether an option counts as given depends on the option. --drop-first=false without --batch and
// --lookup next to --list-ids=false are refused, so for these the mention alone matters;
// --stdin=false selects no input mode, so there the value decides.
TEST_F(CliE2ETest, ModeCheck) {
  // A boolean option takes a value only after "=", which makes the "false" in --stdin false a
  // left-over argument. A lone dash is one too, and so is whatever follows "--". The row with the
  // missing file expects the usage line and not a read error, which puts the mode check ahead of
  // reading the input.
  RunTable({
      {"no arguments", {}, "", 2, "", kUsage},
      {"two modes", {"--text", "a", "--batch", "b"}, "", 2, "", kUsage},
      {"text and file", {"--text", "a", "--file", "@DIR@/prose"}, "", 2, "", kUsage},
      {"text and stdin", {"--text", "a", "--stdin"}, "", 2, "", kUsage},
      {"batch and stdin", {"--batch", "a", "--stdin"}, "", 2, "", kUsage},
      {"lookup without batch", {"--text", "a", "--lookup", "task[0]"}, "", 2, "", kUsage},
      {"append without batch", {"--text", "a", "--append", "b"}, "", 2, "", kUsage},
      {"list-ids without batch", {"--text", "a", "--list-ids"}, "", 2, "", kUsage},
      {"drop-first=false without batch", {"--text", "a", "--drop-first=false"}, "", 2, "", kUsage},
      {"lookup and list-ids", {"--batch", "a", "--lookup", "task[0]", "--list-ids"}, "", 2, "", kUsage},
      {"lookup and list-ids=false",
       {"--batch", "a", "--lookup", "task[0]", "--list-ids=false"},
       "",
       2,
       "",
       kUsage},
      {"input-json with text", {"--text", "a", "--input-json"}, "", 2, "", kUsage},
      {"input-json with batch", {"--batch", "a", "--input-json"}, "", 2, "", kUsage},
      {"left-over argument", {"--text", "a", "extra"}, "", 2, "", kUsage},
      {"serve in a later place", {"--text", "a", "serve"}, "", 2, "", kUsage},
      {"boolean value as the next argument", {"--text", "a", "--stdin", "false"}, "", 2, "", kUsage},
      {"options after --", {"--", "--text", "a"}, "", 2, "", kUsage},
      {"a lone dash", {"--text", "a", "-"}, "", 2, "", kUsage},
      {"--stdin=false alone", {"--stdin=false"}, "", 2, "", kUsage},
      {"Serve is no sub-command", {"Serve"}, "", 2, "", kUsage},
      {"mode check before reading the file", {"--text", "a", "--file", "@DIR@/missing"}, "", 2, "", kUsage},
      {"plain batch with list-ids=false",
       {"--batch", "a", "--list-ids=false"},
       "",
       0,
       "task[0] words=1 bytes=1 runes=1\n",
       ""},
      {"batch keeps its first item with drop-first=false",
       {"--batch", "a|b c", "--drop-first=false"},
       "",
       0,
       "task[0] words=1 bytes=1 runes=1\ntask[1] words=2 bytes=3 runes=3\n",
       ""},
  });
}

TEST_F(CliE2ETest, OptionParser) {
  // The parser's message names the option with one dash however it was typed, except for bad
  // syntax, which is shown as it came. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds, and is reported as out of range, unlike the malformed "abc", "1.5" and empty
  // values. The last row has two faults, --workers 0 and an unknown option; the parser's is
  // reported because the range check starts after the options are parsed.
  RunTable({
      {"undefined option", {"--bogus"}, "", 2, "", "flag provided but not defined: -bogus\n" + kListing},
      {"--serve is undefined", {"--serve"}, "", 2, "", "flag provided but not defined: -serve\n" + kListing},
      {"undefined option with a value",
       {"--text", "a", "-nope=1"},
       "",
       2,
       "",
       "flag provided but not defined: -nope\n" + kListing},
      {"help", {"--help"}, "", 2, "", kListing},
      {"-h", {"-h"}, "", 2, "", kListing},
      {"-help after a valid option", {"--text", "a", "-help"}, "", 2, "", kListing},
      {"missing value", {"--text"}, "", 2, "", "flag needs an argument: -text\n" + kListing},
      {"malformed integer",
       {"--max-words", "abc"},
       "",
       2,
       "",
       "invalid value \"abc\" for flag -max-words: parse error\n" + kListing},
      {"integer out of range",
       {"--max-words", "9223372036854775808"},
       "",
       2,
       "",
       "invalid value \"9223372036854775808\" for flag -max-words: value out of range\n" + kListing},
      {"fractional integer",
       {"--workers=1.5"},
       "",
       2,
       "",
       "invalid value \"1.5\" for flag -workers: parse error\n" + kListing},
      {"empty integer",
       {"--queue-capacity="},
       "",
       2,
       "",
       "invalid value \"\" for flag -queue-capacity: parse error\n" + kListing},
      {"duration without unit",
       {"--text", "a", "--timeout", "5"},
       "",
       2,
       "",
       "invalid value \"5\" for flag -timeout: parse error\n" + kListing},
      {"malformed boolean",
       {"--json=maybe"},
       "",
       2,
       "",
       "invalid boolean value \"maybe\" for -json: parse error\n" + kListing},
      {"three dashes", {"---text", "a"}, "", 2, "", "bad flag syntax: ---text\n" + kListing},
      {"parser before the range check",
       {"--workers", "0", "--bogus"},
       "",
       2,
       "",
       "flag provided but not defined: -bogus\n" + kListing},
  });
}

TEST_F(CliE2ETest, SettingsChecksInOrder) {
  // The order is pool range, then max-words, then the mode. Rows that break two rules at once pin
  // it: --workers 0 with --max-words 0 gives the range message, and --text with --batch and
  // --max-words 0 gives the max-words message. The bounds are tested one step outside, with 0 and
  // 129 (0x81); SingleText covers 128.
  RunTable({
      {"workers 0", {"--text", "a", "--workers", "0"}, "", 2, "", kRange},
      {"workers 129", {"--text", "a", "--workers", "129"}, "", 2, "", kRange},
      {"workers 0x81", {"--text", "a", "--workers", "0x81"}, "", 2, "", kRange},
      {"workers negative", {"--text", "a", "--workers=-1"}, "", 2, "", kRange},
      {"queue-capacity 0", {"--text", "a", "--queue-capacity", "0"}, "", 2, "", kRange},
      {"queue-capacity 129", {"--text", "a", "--queue-capacity", "129"}, "", 2, "", kRange},
      {"range before the mode check", {"--workers", "129"}, "", 2, "", kRange},
      {"max-words 0", {"--text", "a", "--max-words", "0"}, "", 2, "", kMaxWords},
      {"max-words negative", {"--text", "a", "--max-words", "-1"}, "", 2, "", kMaxWords},
      {"range before max-words", {"--text", "a", "--workers", "0", "--max-words", "0"}, "", 2, "", kRange},
      {"max-words before the mode check",
       {"--text", "a", "--batch", "b", "--max-words", "0"},
       "",
       2,
       "",
       kMaxWords},
  });
}

TEST_F(CliE2ETest, Timeout) {
  // A limit of zero or less has passed before any task starts, so its message replaces the blank
  // and word-limit ones. Reading the input and rejecting an empty batch come earlier still and
  // keep their own messages. 2562047h47m16.854775807s is the largest signed 64-bit count of
  // nanoseconds; a deadline that far ahead must not wrap into the past when it is added to the
  // current time, or the run would fail at once.
  RunTable({
      {"zero", {"--text", "a", "--timeout", "0"}, "", 2, "", kDeadline},
      {"zero seconds", {"--text", "a", "--timeout=0s"}, "", 2, "", kDeadline},
      {"negative", {"--text", "a", "--timeout", "-1ns"}, "", 2, "", kDeadline},
      {"negative minutes", {"--text", "a", "--timeout=-5m"}, "", 2, "", kDeadline},
      {"deadline before the blank check", {"--text", "", "--timeout", "0"}, "", 2, "", kDeadline},
      {"deadline before the word limit", {"--batch", "a|b c d e", "--timeout", "0"}, "", 2, "", kDeadline},
      {"empty batch before the deadline",
       {"--batch", "a", "--drop-first", "--timeout", "0"},
       "",
       2,
       "",
       kEmptyBatch},
      {"input read before the deadline", {"--file", "@DIR@/missing", "--timeout", "0"}, "", 2, "", kReadFile},
      {"a generous deadline",
       {"--batch", "a|b c", "--timeout", "1h"},
       "",
       0,
       "task[0] words=1 bytes=1 runes=1\ntask[1] words=2 bytes=3 runes=3\n",
       ""},
      {"the largest deadline",
       {"--text", "a", "--timeout", "2562047h47m16.854775807s"},
       "",
       0,
       "words=1 bytes=1 runes=1\n",
       ""},
      {"the smallest deadline", {"--text", "a", "--timeout=-2562047h47m16.854775808s"}, "", 2, "", kDeadline},
      {"fractional deadline", {"--text", "a", "--timeout", "1.5h"}, "", 0, "words=1 bytes=1 runes=1\n", ""},
  });
}

// Lookup compares the identifier as text, so task[01], TASK[1] and a leading blank find nothing
// and are echoed unchanged. It happens after the whole batch has run without failure: with "a|b c
// d e", asking for the good task[0] still gives the failure of task[1].
TEST_F(CliE2ETest, Batch) {
  const std::string twelve = TwelveItems();
  // An empty --batch value is one blank item, not an empty list; it takes --drop-first to empty
  // the list. Dropping comes before appending, and identifiers are given afterwards: "a|b" with "c
  // d" appended becomes b and c d, numbered task[0] and task[1]. Of several failures the first by
  // position is shown, so "a|b c d e|" reports the 4 words and not the blank third item.
  RunTable({
      {"two items",
       {"--batch", "a|b c"},
       "",
       0,
       "task[0] words=1 bytes=1 runes=1\ntask[1] words=2 bytes=3 runes=3\n",
       ""},
      {"two items as JSON",
       {"--batch", "a|b c", "--json"},
       "",
       0,
       "[" + Doc(0, 1, 1, 1) + "," + Doc(1, 2, 3, 3) + "]\n",
       ""},
      {"position order with a wide pool",
       {"--batch", "a|b c|d e f|g", "--workers", "4", "--queue-capacity", "2"},
       "",
       0,
       "task[0] words=1 bytes=1 runes=1\ntask[1] words=2 bytes=3 runes=3\ntask[2] words=3 bytes=5 runes=5\n"
       "task[3] words=1 bytes=1 runes=1\n",
       ""},
      {"only the first failure", {"--batch", "a|b c d e|"}, "", 2, "", "word count 4 exceeds max-words 3\n"},
      {"a blank item first", {"--batch", " |a b c d"}, "", 2, "", kBlank},
      {"an empty item in the middle", {"--batch", "a||b"}, "", 2, "", kBlank},
      {"an empty batch value", {"--batch", ""}, "", 2, "", kBlank},
      {"a lone bar", {"--batch", "|"}, "", 2, "", kBlank},
      {"drop, then append",
       {"--batch", "a|b", "--drop-first", "--append", "c d"},
       "",
       0,
       "task[0] words=1 bytes=1 runes=1\ntask[1] words=2 bytes=3 runes=3\n",
       ""},
      {"drop, then append, as JSON",
       {"--batch", "a|b", "--drop-first", "--append", "c d", "--json"},
       "",
       0,
       "[" + Doc(0, 1, 1, 1) + "," + Doc(1, 2, 3, 3) + "]\n",
       ""},
      {"append",
       {"--batch", "a|b", "--append", "c d e"},
       "",
       0,
       "task[0] words=1 bytes=1 runes=1\ntask[1] words=1 bytes=1 runes=1\ntask[2] words=3 bytes=5 runes=5\n",
       ""},
      {"nothing left", {"--batch", "a", "--drop-first"}, "", 2, "", kEmptyBatch},
      {"nothing left, as JSON", {"--batch", "a", "--drop-first", "--json"}, "", 2, "", kEmptyBatch},
      {"an empty item appended", {"--batch", "a", "--drop-first", "--append", ""}, "", 2, "", kBlank},
      {"an empty item appended after a good one", {"--batch", "a", "--append", ""}, "", 2, "", kBlank},
      {"twelve items listed", {"--batch", twelve, "--list-ids"}, "", 0, IDLines(12), ""},
      {"twelve items listed as JSON", {"--batch", twelve, "--list-ids", "--json"}, "", 0, IDArray(12), ""},
      {"listing a failing batch", {"--batch", "a|", "--list-ids"}, "", 2, "", kBlank},
      {"lookup", {"--batch", "a|b c", "--lookup", "task[1]"}, "", 0, "task[1] words=2 bytes=3 runes=3\n", ""},
      {"lookup as JSON",
       {"--batch", "a|b c", "--lookup", "task[1]", "--json"},
       "",
       0,
       "[" + Doc(1, 2, 3, 3) + "]\n",
       ""},
      {"lookup of task[11]",
       {"--batch", twelve, "--lookup=task[11]"},
       "",
       0,
       "task[11] words=1 bytes=1 runes=1\n",
       ""},
      {"lookup past the end",
       {"--batch", "a|b c", "--lookup", "task[2]"},
       "",
       2,
       "",
       "task not found: task[2]\n"},
      {"lookup past the end, JSON",
       {"--batch", "a|b c", "--lookup", "task[2]", "--json"},
       "",
       2,
       "",
       "task not found: task[2]\n"},
      {"leading zero", {"--batch", "a|b c", "--lookup", "task[01]"}, "", 2, "", "task not found: task[01]\n"},
      {"other case", {"--batch", "a|b c", "--lookup", "TASK[1]"}, "", 2, "", "task not found: TASK[1]\n"},
      {"leading blank",
       {"--batch", "a|b c", "--lookup", " task[1]"},
       "",
       2,
       "",
       "task not found:  task[1]\n"},
      {"empty identifier", {"--batch", "a|b c", "--lookup", ""}, "", 2, "", "task not found: \n"},
      {"a failing task before the lookup",
       {"--batch", "a|b c d e", "--lookup", "task[0]"},
       "",
       2,
       "",
       "word count 4 exceeds max-words 3\n"},
  });
}

TEST_F(CliE2ETest, LargeBatchOutputInOneWrite) {
  // More output than a pipe holds: the response still arrives whole and in order.
  constexpr int kItems = 2000;
  std::string batch = "w";
  std::string want = "task[0] words=1 bytes=1 runes=1\n";
  for (int i = 1; i < kItems; ++i) {
    batch += "|w";
    want += "task[" + std::to_string(i) + "] words=1 bytes=1 runes=1\n";
  }
  // Lines are 32 to 35 bytes long, by the digits of the identifier: 10 x 32 + 90 x 33 + 900 x 34 +
  // 1000 x 35 = 68890 bytes. With clearly fewer items the output would fit into a pipe's usual
  // 65536 bytes and the test would prove nothing.
  ASSERT_GT(want.size(), size_t{65536});
  ProcessOptions options;
  // One analysis thread per item: longer than one step, also under sanitizers.
  options.timeout = 3 * testsupport::kHangGuard;
  // Eight workers can finish items out of order, so the comparison also shows that lines are
  // ordered by position and not by completion.
  ProcessResult r = Run({"--batch", batch, "--workers", "8", "--queue-capacity", "16"}, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want);
}

// Valid JSON without a usable text, such as {} or null, fails as blank, while a wrong type, a
// second value or a fault in another member makes the whole input invalid. TEXT serves as text,
// the last string wins and a null member changes nothing. The size row has 65537 + 11 = 65548
// bytes and expects the size message.
TEST_F(CliE2ETest, StandardInput) {
  RunTable({
      {"plain text", {"--stdin"}, "a b c", 0, "words=3 bytes=5 runes=5\n", ""},
      {"line end counted", {"--stdin"}, "a b\n", 0, "words=2 bytes=4 runes=4\n", ""},
      {"NUL bytes kept", {"--stdin"}, std::string("a\0b c\0", 6), 0, "words=2 bytes=6 runes=6\n", ""},
      {"empty", {"--stdin"}, "", 2, "", kBlank},
      {"blank lines", {"--stdin"}, "\n\n  \n", 2, "", kBlank},
      {"exactly 65536 bytes", {"--stdin"}, OneWord(65536), 0, "words=1 bytes=65536 runes=65536\n", ""},
      {"65537 bytes", {"--stdin"}, OneWord(65537), 2, "", kTooBig},
      {"a megabyte", {"--stdin"}, OneWord(1 << 20), 2, "", kTooBig},
      {"JSON output", {"--stdin", "--json"}, "x y", 0, "[" + Doc(0, 2, 3, 3) + "]\n", ""},
      {"JSON object",
       {"--stdin", "--input-json"},
       "{\"text\":\"hi there\"}",
       0,
       "words=2 bytes=8 runes=8\n",
       ""},
      {"JSON with white space around",
       {"--stdin", "--input-json"},
       " \t\r\n{\"text\":\"hi there\"}\n",
       0,
       "words=2 bytes=8 runes=8\n",
       ""},
      {"JSON escapes",
       {"--stdin", "--input-json"},
       "{\"text\":\"\\u00e9t\\u00e9 \\\"x\\\"\"}",
       0,
       "words=2 bytes=9 runes=7\n",
       ""},
      {"unpaired surrogate",
       {"--stdin", "--input-json"},
       "{\"text\":\"\\ud800\"}",
       0,
       "words=1 bytes=3 runes=1\n",
       ""},
      {"name in another case, other members",
       {"--stdin", "--input-json"},
       "{\"TEXT\":\"a b\",\"extra\":[1,2]}",
       0,
       "words=2 bytes=3 runes=3\n",
       ""},
      {"last member wins",
       {"--stdin", "--input-json"},
       "{\"text\":\"a\",\"text\":\"b c\"}",
       0,
       "words=2 bytes=3 runes=3\n",
       ""},
      {"null member keeps the text",
       {"--stdin", "--input-json"},
       "{\"text\":\"a b\",\"text\":null}",
       0,
       "words=2 bytes=3 runes=3\n",
       ""},
      {"escaped name",
       {"--stdin", "--input-json"},
       "{\"t\\u0065xt\":\"a b\"}",
       0,
       "words=2 bytes=3 runes=3\n",
       ""},
      {"invalid UTF-8 in the string",
       {"--stdin", "--input-json"},
       "{\"text\":\"\xff a\"}",
       0,
       "words=2 bytes=5 runes=3\n",
       ""},
      {"escaped NUL",
       {"--stdin", "--input-json"},
       "{\"text\":\"a\\u0000b\"}",
       0,
       "words=1 bytes=3 runes=3\n",
       ""},
      {"nested member of the same name",
       {"--stdin", "--input-json"},
       "{\"x\":{\"text\":\"a b c d\"},\"text\":\"yes\"}",
       0,
       "words=1 bytes=3 runes=3\n",
       ""},
      {"10000 levels", {"--stdin", "--input-json"}, Nested(9999), 0, "words=2 bytes=3 runes=3\n", ""},
      {"10001 levels", {"--stdin", "--input-json"}, Nested(10000), 2, "", kBadJSON},
      {"empty object", {"--stdin", "--input-json"}, "{}", 2, "", kBlank},
      {"null", {"--stdin", "--input-json"}, "null", 2, "", kBlank},
      {"other name", {"--stdin", "--input-json"}, "{\"te_xt\":\"a\"}", 2, "", kBlank},
      {"empty input as JSON", {"--stdin", "--input-json"}, "", 2, "", kBadJSON},
      {"white space only as JSON", {"--stdin", "--input-json"}, " \n", 2, "", kBadJSON},
      {"number member", {"--stdin", "--input-json"}, "{\"text\":5}", 2, "", kBadJSON},
      {"array", {"--stdin", "--input-json"}, "[\"a\"]", 2, "", kBadJSON},
      {"string", {"--stdin", "--input-json"}, "\"a\"", 2, "", kBadJSON},
      {"byte-order mark", {"--stdin", "--input-json"}, "\xef\xbb\xbf{\"text\":\"a\"}", 2, "", kBadJSON},
      {"trailing comma", {"--stdin", "--input-json"}, "{\"text\":\"a\",}", 2, "", kBadJSON},
      {"raw tab in a string", {"--stdin", "--input-json"}, "{\"text\":\"a\tb\"}", 2, "", kBadJSON},
      {"malformed other member", {"--stdin", "--input-json"}, "{\"n\":01,\"text\":\"a\"}", 2, "", kBadJSON},
      {"a number after a string",
       {"--stdin", "--input-json"},
       "{\"text\":\"a\",\"text\":5}",
       2,
       "",
       kBadJSON},
      {"a second object", {"--stdin", "--input-json"}, "{\"text\":\"a\"}{\"text\":\"b\"}", 2, "", kBadJSON},
      {"a word over the limit inside JSON",
       {"--stdin", "--input-json"},
       "{\"text\":\"a b c d\"}",
       2,
       "",
       "word count 4 exceeds max-words 3\n"},
      {"size before JSON",
       {"--stdin", "--input-json"},
       "{\"text\":\"" + std::string(65537, 'x') + "\"}",
       2,
       "",
       kTooBig},
  });
}

TEST_F(CliE2ETest, FileInput) {
  // /dev/zero has no end, so that row finishes only if reading stops once the limit is passed. An
  // empty path still selects the file mode and fails as a read error, not as a usage error. Read
  // as plain text, doc.json has 2 words, split at the blank in "hi there", and 20 bytes: 11 for
  // the frame, 8 for the text and 1 for the line end.
  RunTable({
      {"exactly 65536 bytes", {"--file", "@DIR@/f65536"}, "", 0, "words=1 bytes=65536 runes=65536\n", ""},
      {"65537 bytes", {"--file", "@DIR@/f65537"}, "", 2, "", kTooBig},
      {"a device without end", {"--file", "/dev/zero"}, "", 2, "", kTooBig},
      {"lines", {"--file", "@DIR@/prose"}, "", 0, "words=3 bytes=14 runes=14\n", ""},
      {"lines as JSON", {"--file", "@DIR@/prose", "--json"}, "", 0, "[" + Doc(0, 3, 14, 14) + "]\n", ""},
      {"empty file", {"--file", "@DIR@/empty"}, "", 2, "", kBlank},
      {"missing file", {"--file", "@DIR@/missing"}, "", 2, "", kReadFile},
      {"a directory", {"--file", "@DIR@/subdir"}, "", 2, "", kReadFile},
      {"empty path", {"--file", ""}, "", 2, "", kReadFile},
      {"JSON file", {"--file", "@DIR@/doc.json", "--input-json"}, "", 0, "words=2 bytes=8 runes=8\n", ""},
      {"JSON file read as text", {"--file", "@DIR@/doc.json"}, "", 0, "words=2 bytes=20 runes=20\n", ""},
      {"empty file as JSON", {"--file", "@DIR@/empty", "--input-json"}, "", 2, "", kBadJSON},
      {"not JSON", {"--file", "@DIR@/prose", "--input-json"}, "", 2, "", kBadJSON},
      {"size before JSON", {"--file", "@DIR@/big.json", "--input-json"}, "", 2, "", kTooBig},
      {"standard input is not read", {"--file", "@DIR@/prose"}, "x", 0, "words=3 bytes=14 runes=14\n", ""},
  });
}

// Standard input that is a device, a file, a directory or missing altogether.
TEST_F(CliE2ETest, StandardInputDescriptors) {
  struct Input {
    const char* name;
    std::string path;  // opened read-only as stdin; empty: stdin closed
    std::vector<std::string> args;
    int status;
    std::string out, err;
    off_t offset_after;  // where the shared file offset stands afterwards; -1: not checked
  };
  // 65537 is the limit plus one byte, the least the program has to read to know that the input is
  // too long. The file has 100000 bytes, so an offset beyond 65537 would show that more was taken
  // from a stream the program shares with its caller. In text mode the offset must stay at 0.
  const std::vector<Input> inputs = {
      {"endless device", "/dev/zero", {"--stdin"}, 2, "", kTooBig, -1},
      {"a longer file is read to 65537 bytes only", Path("stdin100k"), {"--stdin"}, 2, "", kTooBig, 65537},
      {"the exact limit", Path("f65536"), {"--stdin"}, 0, "words=1 bytes=65536 runes=65536\n", "", 65536},
      {"text mode leaves stdin alone",
       Path("stdin100k"),
       {"--text", "a"},
       0,
       "words=1 bytes=1 runes=1\n",
       "",
       0},
      {"a directory", Path("subdir"), {"--stdin"}, 2, "", kReadStdin, -1},
      {"closed", "", {"--stdin"}, 2, "", kReadStdin, -1},
      {"closed, text mode", "", {"--text", "a b"}, 0, "words=2 bytes=3 runes=3\n", "", -1},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    ProcessOptions options;
    int fd = -1;
    if (in.path.empty()) {
      options.stdin_setup = StreamSetup::Closed();
    } else {
      // Opening a directory for reading works; it is the program's read that fails, which gives
      // the stdin message.
      fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << in.path;
      options.stdin_setup = StreamSetup::Fd(fd);
    }
    ProcessResult r = Run(in.args, options);
    EXPECT_EQ(r.exit_status, in.status);
    EXPECT_EQ(r.out, in.out);
    EXPECT_EQ(r.err, in.err);
    if (in.offset_after >= 0) {
      // The child's stdin refers to the same open file as fd, and the file offset belongs to that
      // open file, so the child's reads can be seen from here once it has ended. Rows that check
      // an offset all have a path, so fd is valid.
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), in.offset_after);
    }
    if (fd >= 0) ::close(fd);
  }
}

// A response that cannot be written ends the run with its message.
TEST_F(CliE2ETest, UnwritableStandardOutput) {
  struct Output {
    const char* name;
    std::vector<std::string> args;
    bool closed;  // stdout closed; otherwise /dev/full
    std::string err;
  };
  // The last row expects the task's own failure: the response is written after the tasks have
  // succeeded, so stdout is not touched and /dev/full has no chance to fail.
  const std::vector<Output> outputs = {
      {"full device", {"--text", "a"}, false, kWriteFailed},
      {"full device, JSON batch", {"--batch", "a|b", "--json"}, false, kWriteFailed},
      {"closed", {"--text", "a"}, true, kWriteFailed},
      {"closed, listing", {"--batch", "a|b", "--list-ids"}, true, kWriteFailed},
      {"a task failure comes first", {"--text", "a b c d"}, false, "word count 4 exceeds max-words 3\n"},
  };
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.name);
    ProcessOptions options;
    int fd = -1;
    if (o.closed) {
      options.stdout_setup = StreamSetup::Closed();
    } else {
      // /dev/full opens normally and fails each write with "no space left", so the error comes up
      // when the response is written.
      fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      options.stdout_setup = StreamSetup::Fd(fd);
    }
    ProcessResult r = Run(o.args, options);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, o.err);
    if (fd >= 0) ::close(fd);
  }
}

// "serve" first goes to the server runner, which refuses a left-over argument
// with its own message; nothing of the count mode's parser is involved.
TEST_F(CliE2ETest, ServeFirstLeavesTheCountMode) {
  ProcessResult r = Run({"serve", "extra"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "serve requires loopback --listen/--admin, workers and queue-capacity 1..128, positive max-words, "
      "http-adapter stdlib or radixmux\n");
}

// Each face runs on its own allocator: the count mode on the C library's,
// which costs its short run nothing to start, and serve on jemalloc, whose
// heap profile it serves. jemalloc asked to print its statistics at exit
// (MALLOC_CONF) prints them only if it started. Sanitizer builds run both
// faces on the sanitizer's allocator, a build against the shared jemalloc
// both on jemalloc.
TEST_F(CliE2ETest, EachFaceRunsOnItsOwnAllocator) {
#if defined(WORDTALLY_ALLOCATOR_PER_FACE)
  const bool count_on_jemalloc = false, serve_on_jemalloc = true;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool count_on_jemalloc = false, serve_on_jemalloc = false;
#else
  const bool count_on_jemalloc = true, serve_on_jemalloc = true;
#endif
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool jemalloc;
  };
  const std::vector<Case> cases = {
      {{"--text", "a b"}, 0, "words=2 bytes=3 runes=3\n", count_on_jemalloc},
      // Several threads allocate and free each other's blocks.
      {{"--batch", "a|b c|d e f|g", "--workers", "4", "--queue-capacity", "2", "--max-words", "5"},
       0,
       "task[0] words=1 bytes=1 runes=1\ntask[1] words=2 bytes=3 runes=3\n"
       "task[2] words=3 bytes=5 runes=5\ntask[3] words=1 bytes=1 runes=1\n",
       count_on_jemalloc},
      {{"--text", "x", "--no-such-option"}, 2, "", count_on_jemalloc},
      {{"serve", "extra"}, 2, "", serve_on_jemalloc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    // env sets MALLOC_CONF and then replaces itself with the program, so the status and streams
    // are the program's own. Run is not used, as it would start kBinary directly.
    std::vector<std::string> args = {"MALLOC_CONF=stats_print:true", kBinary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = testsupport::RunCommand("/usr/bin/env", args);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // jemalloc writes its statistics to stderr, which is why stdout can be compared exactly while
    // stderr is only searched for the heading. Failing runs put their own message there too.
    EXPECT_EQ(r.err.find("jemalloc statistics") != std::string::npos, c.jemalloc) << r.err.substr(0, 300);
  }
}

// Every shared library costs each run its mapping, relocations and page
// faults: the shipped binary needs the C library alone (and the dynamic
// loader, which every dynamic program maps anyway): libstdc++, libgcc and
// jemalloc are linked in, and jemalloc's few math calls are served without
// libm. Other builds (sanitizers, the shared jemalloc) load more,
// but never libpq, which only `serve --sql-dsn` loads, at run time.
TEST_F(CliE2ETest, BinaryNeedsOnlyTheLibrariesItsBuildShips) {
  ProcessResult r = RunCommand("/usr/bin/readelf", {"-d", "-W", kBinary});
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> needed;
  const std::string mark = "Shared library: [";
  // readelf prints a line for each needed library that ends like "Shared library: [libc.so.6]";
  // the loop takes the text between the mark and the next bracket, then searches on from one
  // character past the last find.
  for (size_t at = r.out.find(mark); at != std::string::npos; at = r.out.find(mark, at + 1)) {
    const size_t begin = at + mark.size();
    needed.push_back(r.out.substr(begin, r.out.find(']', begin) - begin));
  }
  // Without this check a change in readelf's wording would leave the list empty, and the loops
  // below would pass having compared nothing.
  ASSERT_FALSE(needed.empty()) << r.out;
#if defined(WORDTALLY_ALLOCATOR_PER_FACE)
  for (const std::string& lib : needed) {
    // The loader's name varies with the architecture, so its beginning is compared; rfind with
    // position 0 can match only at the start.
    EXPECT_TRUE(lib == "libc.so.6" || lib.rfind("ld-linux", 0) == 0) << lib;
  }
#endif
  for (const std::string& lib : needed) EXPECT_EQ(lib.find("libpq"), std::string::npos) << lib;
}

// The runner itself: both directions at once, and a child that never ends.
TEST(RunCommandTest, StreamsBothWaysAndEndsHangingChildren) {
  // cat echoes as it reads: without serving stdin and stdout together, a
  // megabyte each way would fill both pipes and stall.
  ProcessOptions echo;
  // A megabyte is sixteen times the usual pipe capacity of 65536 bytes, so neither direction fits
  // into a pipe at once.
  echo.stdin_bytes = std::string(1 << 20, 'x');
  ProcessResult r = RunCommand("/bin/cat", {}, echo);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, echo.stdin_bytes);

  r = RunCommand("/bin/sh", {"-c", "printf out; printf err >&2; exit 7"});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");

  ProcessOptions quick;
  // The child would sleep 1000 seconds, so ending after 200 milliseconds is the runner's doing. A
  // child ended by a signal has that signal in term_signal and -1 as exit status, which no real
  // exit can give.
  quick.timeout = std::chrono::milliseconds(200);
  r = RunCommand("/bin/sleep", {"1000"}, quick);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_status, -1);

  // A program that cannot be started comes back in error, so a test can tell it from a program
  // that ran and failed.
  r = RunCommand("/nonexistent/program", {});
  EXPECT_TRUE(r.error);
}

}  // namespace
}  // namespace wordtally
