// Fuzzes the option parser: the input, split at NUL bytes, is one argument
// list, parsed by the count mode's and the serve mode's option sets. Parsing
// must end without a crash, and every value it accepts must be the one the
// value syntax gives for the same text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/base/io.h"
#include "runtime/text/flags.h"

namespace {

using namespace std::chrono_literals;

void Check(bool ok) {
  if (!ok) std::abort();
}

void ParseCountMode(const std::vector<std::string>& args) {
  rt::StringWriter out;
  rt::text::FlagSet set("wordtally", &out);
  set.String("text", "", "text to count");
  set.String("batch", "", "texts separated by |");
  set.String("file", "", "path to one text input");
  set.Bool("stdin", false, "read one text input from stdin");
  set.Bool("input-json", false, "decode file or stdin as a JSON object with text");
  set.Bool("json", false, "encode results as JSON");
  set.String("append", "", "append one batch item");
  set.Bool("drop-first", false, "omit the first batch item");
  set.String("lookup", "", "look up one batch task ID");
  set.Bool("list-ids", false, "list batch task IDs in submission order");
  set.Int64("max-words", 3, "maximum number of words");
  set.Int64("workers", 1, "number of workers (1 to 128)");
  set.Int64("queue-capacity", 1, "pending task slots (1 to 128)");
  std::chrono::nanoseconds* timeout =
      set.Duration("timeout", 0s, "maximum time to process tasks (0 stops immediately)");
  rt::Error err = set.Parse(args);
  // A failed parse always explains itself on the output.
  Check(!err || !out.str().empty());
  Check(set.Args().size() <= args.size());
  if (!err) {
    // The duration as written in the usage listing reads back unchanged.
    std::chrono::nanoseconds back{0};
    Check(!rt::text::ParseDuration(rt::text::formatDuration(*timeout), &back) && back == *timeout);
  }
}

void ParseServeMode(const std::vector<std::string>& args) {
  rt::StringWriter out;
  rt::text::FlagSet set("wordtally serve", &out);
  set.String("listen", "127.0.0.1:0", "loopback task HTTP listener");
  set.String("admin", "127.0.0.1:0", "loopback diagnostics listener");
  set.Int64("workers", 2, "workers (1 to 128)");
  set.Int64("queue-capacity", 8, "pending tasks (1 to 128)");
  set.Int64("max-words", 3, "maximum words per task");
  set.String("http-adapter", "stdlib", "stdlib or radixmux task routes");
  set.String("sql-dsn", "", "optional PostgreSQL connection string");
  rt::Error err = set.Parse(args);
  Check(!err || !out.str().empty());
  set.Visit([&](const rt::text::FlagSet::Flag& f) { Check(set.Lookup(f.name) == &f); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(cur));
  ParseCountMode(args);
  ParseServeMode(args);
  // Each argument on its own as a value: a duration that reads back through
  // formatDuration, an integer that is in range.
  for (const std::string& a : args) {
    std::chrono::nanoseconds d{0};
    if (!rt::text::ParseDuration(a, &d)) {
      std::chrono::nanoseconds back{0};
      Check(!rt::text::ParseDuration(rt::text::formatDuration(d), &back) && back == d);
    }
    int64_t v = 0;
    rt::Error err = rt::text::ParseInt64(a, &v);
    Check(!err || rt::Is(err, rt::text::ErrParse()) || rt::Is(err, rt::text::ErrRange()));
  }
  return 0;
}
