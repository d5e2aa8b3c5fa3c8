// Task records: the summary line, Summaries, MarkSucceeded, identifiers and
// the JSON task document.
#include "record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/text/json_writer.h"

namespace wordtally {
namespace {

// Builds a record in any state directly, without going through the transitions, so a test can pair
// a status with counts or flags freely.
TaskRecord recordWith(std::string id, TaskStatus status, stats::Counts counts, bool cancelRequested,
                      std::string reason) {
  TaskRecord r = newTaskRecord(std::move(id));
  // Assigns only the Counts part of the record; the ID set just before is untouched.
  static_cast<stats::Counts&>(r) = counts;
  r.Status = std::move(status);
  r.CancelRequested = cancelRequested;
  r.FailureReason = std::move(reason);
  return r;
}

std::string documentOf(const TaskRecord& r) {
  std::string out;
  appendJSON(out, jsonRecord(r));
  return out;
}

TEST(RecordTest, NewRecordAndIdentifiers) {
  TaskRecord r = newTaskRecord(taskID(0));
  EXPECT_EQ(r.ID, "task[0]");
  EXPECT_EQ(r.Status, kQueued);
  // The cast copies out the Counts part, so the comparison covers the three numbers and nothing
  // else.
  EXPECT_EQ(static_cast<stats::Counts>(r), stats::Counts{});
  EXPECT_FALSE(r.CancelRequested);
  EXPECT_EQ(r.FailureReason, "");
  EXPECT_EQ(taskID(17), "task[17]");
  // Larger than 32 bits can hold (4294967295 at most), so a narrower index type would show here.
  EXPECT_EQ(taskID(9000000000), "task[9000000000]");
}

TEST(RecordTest, StatusKinds) {
  for (const TaskStatus& s : {kQueued, kRunning}) EXPECT_FALSE(isTerminal(s)) << s;
  for (const TaskStatus& s : {kSucceeded, kFailed, kCanceled}) EXPECT_TRUE(isTerminal(s)) << s;
  EXPECT_FALSE(isTerminal("canceled"));  // compared with case
}

TEST(RecordTest, MarkSucceededKeepsIdentityFlagAndReason) {
  // Flag and reason start with values other than their defaults; if MarkSucceeded reset either,
  // the comparison of whole records would fail.
  TaskRecord r = recordWith("task[3]", kRunning, {}, true, "why");
  r.MarkSucceeded({3, 10, 12});
  EXPECT_EQ(r, recordWith("task[3]", kSucceeded, {3, 10, 12}, true, "why"));
}

TEST(RecordTest, SummaryLines) {
  EXPECT_EQ(TaskResult{}.Summary(), "words=0 bytes=0 runes=0");
  // Counts are given in the order words, bytes, runes, here and in the other tests.
  EXPECT_EQ(recordWith("task[0]", kSucceeded, {2, 11, 11}, false, "").Summary(), "words=2 bytes=11 runes=11");
  EXPECT_TRUE(Summaries({}).empty());
  std::vector<TaskRecord> records = {recordWith("task[1]", kSucceeded, {1, 3, 2}, false, ""),
                                     recordWith("task[0]", kFailed, {}, false, "")};
  // Lines follow the order of the input, not of the identifiers: "task[1]" comes first. A failed
  // record still gets its line, with zeros.
  EXPECT_EQ(Summaries(records),
            (std::vector<std::string>{"words=1 bytes=3 runes=2", "words=0 bytes=0 runes=0"}));
}

TEST(RecordTest, JsonDocuments) {
  // The two optional members appear only when set, so a false flag or an empty reason leaves no
  // trace. The invalid byte row needs an ordinary literal for its expected text: the replacement
  // character is written as its three bytes EF BF BD, and a raw string would not turn those
  // escapes into bytes.
  struct Case {
    const char* name;
    TaskRecord record;
    std::string want;
  } cases[] = {
      {"new record", newTaskRecord("task[0]"),
       R"({"id":"task[0]","status":"QUEUED","words":0,"bytes":0,"runes":0})"},
      {"succeeded", recordWith("task[4]", kSucceeded, {2, 11, 9}, false, ""),
       R"({"id":"task[4]","status":"SUCCEEDED","words":2,"bytes":11,"runes":9})"},
      {"cancel requested after runes", recordWith("task[1]", kRunning, {}, true, ""),
       R"({"id":"task[1]","status":"RUNNING","words":0,"bytes":0,"runes":0,"cancel_requested":true})"},
      {"failure reason last", recordWith("task[2]", kFailed, {}, false, "recovered after restart"),
       R"({"id":"task[2]","status":"FAILED","words":0,"bytes":0,"runes":0,"failure_reason":"recovered after restart"})"},
      {"both optional members", recordWith("task[5]", kCanceled, {}, true, "x"),
       R"({"id":"task[5]","status":"CANCELED","words":0,"bytes":0,"runes":0,"cancel_requested":true,"failure_reason":"x"})"},
      {"html characters escaped", recordWith("a<b&c>d", kQueued, {}, false, ""),
       R"({"id":"a\u003cb\u0026c\u003ed","status":"QUEUED","words":0,"bytes":0,"runes":0})"},
      {"invalid byte replaced raw", recordWith("\xff", kQueued, {}, false, ""),
       "{\"id\":\"\xEF\xBF\xBD\",\"status\":\"QUEUED\",\"words\":0,\"bytes\":0,\"runes\":0}"},
      {"controls and separators", recordWith("q\"\\\n\x01\xe2\x80\xa8", kQueued, {}, false, ""),
       R"({"id":"q\"\\\n\u0001\u2028","status":"QUEUED","words":0,"bytes":0,"runes":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(documentOf(c.record), c.want) << c.name;
}

// Writes documents into an array that is already open. The test adds no comma itself, so the
// separator between the two has to come from the shared writer.
TEST(RecordTest, DocumentsAsListElements) {
  std::string out;
  rt::text::JsonWriter w(&out);
  w.BeginArray();
  writeJSON(w, jsonRecord(newTaskRecord("task[0]")));
  writeJSON(w, jsonRecord(recordWith("task[1]", kSucceeded, {1, 1, 1}, false, "")));
  w.EndArray();
  EXPECT_EQ(out, R"([{"id":"task[0]","status":"QUEUED","words":0,"bytes":0,"runes":0},)"
                 R"({"id":"task[1]","status":"SUCCEEDED","words":1,"bytes":1,"runes":1}])");
}

}  // namespace
}  // namespace wordtally
