#include "cli.h"

#include <unistd.h>

#include <chrono>

#include "async_context.h"
#include "batch.h"
#include "config.h"
#include "errors.h"
#include "input.h"
#include "output.h"
#include "queue.h"
#include "record.h"
#include "runtime/base/affinity.h"
#include "runtime/base/context.h"
#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/text/flags.h"
#include "serve.h"
#include "stats/count.h"
#include "store.h"

namespace wordtally {

namespace {

constexpr const char* kUsageLine =
    "usage: wordtally (--text 'text' | --batch 'text|text' [--append text] [--drop-first] [--lookup ID | "
    "--list-ids] | --file path | --stdin) [--input-json] [--json] [--max-words N]\n";

int fail(rt::Writer& errStream, std::string_view message) {
  rt::WriteString(errStream, message);
  return 2;
}

}  // namespace

int runWithInput(const std::vector<std::string>& args, rt::Reader& inStream, rt::Writer& outStream,
                 rt::Writer& errStream) {
  // "serve" first hands the rest to the task server.
  if (!args.empty() && args[0] == "serve") {
    return runTaskServer(std::vector<std::string>(args.begin() + 1, args.end()), outStream, errStream);
  }

  // Options, registered in this order; the usage lists them alphabetically.
  rt::text::FlagSet flags("wordtally", &errStream);
  std::string* text = flags.String("text", "", "text to count");
  std::string* batch = flags.String("batch", "", "texts separated by |");
  std::string* file = flags.String("file", "", "path to one text input");
  bool* useStdin = flags.Bool("stdin", false, "read one text input from stdin");
  bool* inputJSON = flags.Bool("input-json", false, "decode file or stdin as a JSON object with text");
  bool* json = flags.Bool("json", false, "encode results as JSON");
  std::string* append = flags.String("append", "", "append one batch item");
  bool* dropFirst = flags.Bool("drop-first", false, "omit the first batch item");
  std::string* lookup = flags.String("lookup", "", "look up one batch task ID");
  bool* listIDs = flags.Bool("list-ids", false, "list batch task IDs in submission order");
  int64_t* maxWords = flags.Int64("max-words", 3, "maximum number of words");
  int64_t* workers = flags.Int64("workers", 1, "number of workers (1 to 128)");
  int64_t* queueCapacity = flags.Int64("queue-capacity", 1, "pending task slots (1 to 128)");
  std::chrono::nanoseconds* timeout = flags.Duration("timeout", std::chrono::nanoseconds(0),
                                                     "maximum time to process tasks (0 stops immediately)");

  // A parse failure or help request has been written by the parser.
  if (flags.Parse(args)) return 2;

  if (*workers < 1 || *workers > 128 || *queueCapacity < 1 || *queueCapacity > 128) {
    return fail(errStream, "workers and queue-capacity must be between 1 and 128\n");
  }

  // The word limit, validated once; it holds for the rest of the run.
  taskSettings settings;
  auto [config, configErr] = settings.Load([&] {
    Config c{*maxWords};
    return std::make_pair(c, validateConfig(c));
  });
  if (configErr) return fail(errStream, configErr.message() + "\n");
  const int64_t limit = config.MaxWords;

  // Which options were given, whatever their values.
  bool textProvided = false, batchProvided = false, fileProvided = false, appendProvided = false,
       dropProvided = false, lookupProvided = false, listProvided = false, timeoutProvided = false;
  flags.Visit([&](const rt::text::FlagSet::Flag& flag) {
    const std::string& name = flag.name;
    if (name == "text") textProvided = true;
    if (name == "batch") batchProvided = true;
    if (name == "file") fileProvided = true;
    if (name == "append") appendProvided = true;
    if (name == "drop-first") dropProvided = true;
    if (name == "lookup") lookupProvided = true;
    if (name == "list-ids") listProvided = true;
    if (name == "timeout") timeoutProvided = true;
  });
  const bool stdinProvided = *useStdin;
  const int selectedModes = textProvided + batchProvided + fileProvided + stdinProvided;

  // Exactly one input mode, and only options that belong to it.
  const bool valid = flags.Args().empty() && selectedModes == 1 &&
                     (batchProvided || !(appendProvided || dropProvided || lookupProvided || listProvided)) &&
                     !(lookupProvided && listProvided) && (!*inputJSON || fileProvided || stdinProvided);
  if (!valid) return fail(errStream, kUsageLine);

  // The single text; a batch ignores it.
  std::string input = *text;
  if (fileProvided) {
    TextResult r = readTaskFile(*file);
    if (r.err) {
      if (rt::Is(r.err, ErrInvalidInput()))
        return fail(errStream, rt::Sprintf("input exceeds %d bytes\n", maxInputBytes));
      return fail(errStream, "read file: task execution failed\n");
    }
    input = std::move(r.text);
  }
  if (stdinProvided) {
    TextResult r = readBounded(inStream);
    if (r.err) {
      if (rt::Is(r.err, ErrInvalidInput()))
        return fail(errStream, rt::Sprintf("input exceeds %d bytes\n", maxInputBytes));
      return fail(errStream, "read stdin: task execution failed\n");
    }
    input = std::move(r.text);
  }
  if (*inputJSON) {
    TextResult r = decodeJSONText(input);
    if (r.err) return fail(errStream, "invalid JSON input\n");
    input = std::move(r.text);
  }

  std::vector<std::string> tasks;
  if (batchProvided) {
    tasks = prepareBatch(splitBatch(*batch), *append, appendProvided, *dropFirst);
    if (tasks.empty()) return fail(errStream, "usage: wordtally: batch must contain at least one item\n");
  } else {
    tasks.push_back(std::move(input));
  }

  // The deadline covers the tasks' run only, not reading input or writing
  // output.
  rt::ContextAndCancel run = timeoutProvided ? rt::WithTimeout(rt::Background(), *timeout)
                                             : rt::ContextAndCancel{rt::Background(), [] {}};
  rt::Defer cancelOnExit{[&] { run.cancel(); }};

  // A full queue makes the producer wait.
  auto store = newTaskStore(tasks);
  auto [outcomes, processingError] =
      processTasksContextWithLimits(run.ctx, tasks, limit, analyzeTaskAsyncContext, store.get(), *workers,
                                    *queueCapacity, /*rejectFull=*/false);
  // No analysis follows: the parked analysis threads end while the answer is
  // written, instead of being woken by the process's exit only to end then.
  analysisThreads().ReleaseIdle();

  if (processingError) {
    if (rt::Is(processingError, rt::DeadlineExceeded())) return fail(errStream, "task deadline exceeded\n");
    return fail(errStream, "task canceled\n");
  }

  // The first failing task in position order is the one reported.
  std::vector<TaskRecord> records;
  records.reserve(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const taskOutcome& outcome = outcomes[i];
    if (outcome.err) {
      if (rt::Is(outcome.err, rt::Canceled())) return fail(errStream, "task canceled\n");
      if (rt::Is(outcome.err, ErrInvalidInput())) {
        if (!stats::TrimSeparators(tasks[i]).empty()) {
          return fail(errStream,
                      rt::Sprintf("word count %d exceeds max-words %d\n", outcome.counts.Words, limit));
        }
        return fail(errStream, "usage: wordtally: text must not be empty\n");
      }
      return fail(errStream, "task execution failed\n");
    }
    records.push_back(store->Lookup(taskID(static_cast<int64_t>(i))).first);
  }

  OutputRequest request;
  request.batch = batchProvided;
  request.lookupProvided = lookupProvided;
  request.lookup = *lookup;
  request.listIDs = *listIDs;
  request.json = *json;
  return writeOutput(records, request, outStream, errStream);
}

int run(const std::vector<std::string>& args) {
  // A count-mode run passes each text from thread to thread (producer,
  // worker, analysis thread, collector), each blocking while the next works,
  // and its counting takes microseconds: its threads stay on the CPU the run
  // started on, so that every hand-off is a switch there rather than a
  // wake-up of another CPU. serve keeps every CPU.
  if (args.empty() || args[0] != "serve") rt::StayOnCurrentCpu();
  rt::FdReader in(STDIN_FILENO);
  rt::FdWriter out(STDOUT_FILENO);
  rt::FdWriter err(STDERR_FILENO);
  return runWithInput(args, in, out, err);
}

}  // namespace wordtally
