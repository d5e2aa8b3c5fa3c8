// The task store's state machine: every transition, every operation that must
// not apply, the terminal counter, and concurrent use.
#include "store.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "record.h"

namespace wordtally {

// Readable failure messages (found by argument-dependent lookup).
static void PrintTo(const TaskRecord& r, std::ostream* os) {
  *os << r.ID << " " << r.Status << " " << r.Summary() << (r.CancelRequested ? " cancel_requested" : "")
      << (r.FailureReason.empty() ? "" : " reason=" + r.FailureReason);
}

namespace {

// This identifier has the exact form taskID gives, so the same table of cases runs by number in
// numbered storage and by string in keyed storage.
const std::string kID = "task[1]";
// No field is zero, so a record that lost its counts, or gained them when it should not, differs
// from the expected one.
const stats::Counts kCounts{3, 10, 10};

// Finer than the Status field: RUNNING and CANCELED are each split by whether a cancel was
// requested, and a missing record counts as a state too.
enum class State {
  kAbsent,
  kQueued,
  kRunning,
  kRunningCancelRequested,
  kSucceeded,
  kFailed,
  kCanceled,
  kCanceledAfterRequest
};
// Kept by hand next to the enum. A state left out here is skipped by the sweep without any
// failure.
const State kAllStates[] = {
    State::kAbsent,    State::kQueued, State::kRunning,  State::kRunningCancelRequested,
    State::kSucceeded, State::kFailed, State::kCanceled, State::kCanceledAfterRequest};

const char* name(State s) {
  switch (s) {
    case State::kAbsent:
      return "absent";
    case State::kQueued:
      return "QUEUED";
    case State::kRunning:
      return "RUNNING";
    case State::kRunningCancelRequested:
      return "RUNNING, cancel requested";
    case State::kSucceeded:
      return "SUCCEEDED";
    case State::kFailed:
      return "FAILED";
    case State::kCanceled:
      return "CANCELED";
    case State::kCanceledAfterRequest:
      return "CANCELED, cancel requested";
  }
  return "?";
}

enum class Op { kAdd, kRemoveQueued, kStart, kComplete, kFail, kCancel, kCancelOpen };
// Also kept by hand. With 8 states, 7 operations and 2 storages the sweep covers 112 cases.
const Op kAllOps[] = {Op::kAdd,  Op::kRemoveQueued, Op::kStart,     Op::kComplete,
                      Op::kFail, Op::kCancel,       Op::kCancelOpen};

const char* name(Op op) {
  switch (op) {
    case Op::kAdd:
      return "Add";
    case Op::kRemoveQueued:
      return "RemoveQueued";
    case Op::kStart:
      return "Start";
    case Op::kComplete:
      return "Complete";
    case Op::kFail:
      return "Fail";
    case Op::kCancel:
      return "Cancel";
    case Op::kCancelOpen:
      return "CancelOpen";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new operation lacks a name.
  return "?";
}

// CancelOpen gives nothing; it reads as false here.
bool apply(TaskStore& s, Op op, const std::string& id) {
  switch (op) {
    case Op::kAdd:
      return s.Add(id);
    case Op::kRemoveQueued:
      return s.RemoveQueued(id);
    case Op::kStart:
      return s.Start(id);
    case Op::kComplete:
      // The counts are fixed, which is why the SUCCEEDED row of kTransitions expects kCounts.
      return s.Complete(id, kCounts);
    case Op::kFail:
      return s.Fail(id);
    case Op::kCancel:
      return s.Cancel(id);
    case Op::kCancelOpen:
      // Acts on the whole store and ignores id, so other open records in the same store would be
      // canceled too.
      s.CancelOpen();
      return false;
  }
  return false;
}

// Brings id into state s through the store's own operations.
void reach(TaskStore& store, const std::string& id, State s) {
  // The paths assume that id is not in the store yet: all but the empty one begin with Add.
  std::vector<Op> path;
  switch (s) {
    case State::kAbsent:
      break;
    case State::kQueued:
      path = {Op::kAdd};
      break;
    case State::kRunning:
      path = {Op::kAdd, Op::kStart};
      break;
    case State::kRunningCancelRequested:
      path = {Op::kAdd, Op::kStart, Op::kCancel};
      break;
    case State::kSucceeded:
      path = {Op::kAdd, Op::kStart, Op::kComplete};
      break;
    case State::kFailed:
      path = {Op::kAdd, Op::kStart, Op::kFail};
      break;
    case State::kCanceled:
      path = {Op::kAdd, Op::kCancel};
      break;
    case State::kCanceledAfterRequest:
      // The request leaves the record RUNNING; it is the Complete after it that turns the record
      // into CANCELED.
      path = {Op::kAdd, Op::kStart, Op::kCancel, Op::kComplete};
      break;
  }
  // Results are not checked, because the final Complete of kCanceledAfterRequest gives false
  // although it moves the record on.
  for (Op op : path) apply(store, op, id);
}

// Starts from newTaskRecord, so the fields not set here keep the values of a fresh record and
// whole records can be compared with ==.
TaskRecord record(TaskStatus status, stats::Counts counts = {}, bool cancelRequested = false) {
  TaskRecord r = newTaskRecord(kID);
  // Assigning through the base reference replaces just the counts and leaves the identifier and
  // the other fields alone.
  static_cast<stats::Counts&>(r) = counts;
  r.Status = std::move(status);
  r.CancelRequested = cancelRequested;
  return r;
}

// Folds the found flag into an optional, so that "absent" and "present with these fields" can be
// compared in a single EXPECT_EQ.
std::optional<TaskRecord> lookup(const TaskStore& s, const std::string& id) {
  auto [r, ok] = s.Lookup(id);
  if (!ok) {
    EXPECT_EQ(r, TaskRecord{}) << "a miss gives an all-zero record";
    return std::nullopt;
  }
  return r;
}

// Recounts from the records themselves, as a check on the store's own counter. The ids must name
// every record that may be terminal, each once: a duplicate would be counted twice.
uint64_t terminalRecords(const TaskStore& s, const std::vector<std::string>& ids) {
  uint64_t n = 0;
  for (const auto& id : ids) {
    auto [r, ok] = s.Lookup(id);
    if (ok && isTerminal(r.Status)) ++n;
  }
  return n;
}

// The transitions that apply; every other pair of state and operation must
// change nothing and give false.
struct Transition {
  State from;
  Op op;
  // What apply gives, not whether the record changed. Completing a RUNNING record with a cancel
  // requested gives false, yet the record becomes CANCELED and the counter rises by 1.
  bool result;
  std::optional<TaskRecord> to;  // nullopt: the record is gone
  uint64_t counted;              // rise of terminalCount
};

// Holds 12 of the 56 pairs, at most one row for each; the other 44 must have no effect. Terminal
// states have no row, so nothing may leave them. The rows call record(), which reads kID, so the
// table must stay below kID: objects in one file are initialised in order of definition.
const Transition kTransitions[] = {
    {State::kAbsent, Op::kAdd, true, record(kQueued), 0},
    {State::kQueued, Op::kRemoveQueued, true, std::nullopt, 0},
    {State::kQueued, Op::kStart, true, record(kRunning), 0},
    {State::kQueued, Op::kCancel, true, record(kCanceled), 1},
    {State::kQueued, Op::kCancelOpen, false, record(kCanceled), 1},
    {State::kRunning, Op::kCancel, true, record(kRunning, {}, true), 0},
    {State::kRunning, Op::kComplete, true, record(kSucceeded, kCounts), 1},
    {State::kRunning, Op::kFail, true, record(kFailed), 1},
    {State::kRunning, Op::kCancelOpen, false, record(kCanceled), 1},
    {State::kRunningCancelRequested, Op::kComplete, false, record(kCanceled, {}, true), 1},
    {State::kRunningCancelRequested, Op::kFail, false, record(kCanceled, {}, true), 1},
    {State::kRunningCancelRequested, Op::kCancelOpen, false, record(kCanceled, {}, true), 1},
};

const TaskStore::Storage kStorages[] = {TaskStore::Storage::kNumbered, TaskStore::Storage::kKeyed};

const char* name(TaskStore::Storage s) {
  return s == TaskStore::Storage::kNumbered ? "numbered" : "keyed";
}

TEST(StoreTest, EveryStateAndOperation) {
  const std::string bystander = "task[9]";
  for (TaskStore::Storage storage : kStorages) {
    for (State from : kAllStates) {
      for (Op op : kAllOps) {
        SCOPED_TRACE(std::string(name(op)) + " from " + name(from) + " in " + name(storage) + " storage");
        TaskStore store(storage);
        // The second record is already SUCCEEDED with counts of its own, so any operation on kID,
        // CancelOpen included, must leave it as it is. It also starts the counter at 1 rather than
        // 0.
        ASSERT_TRUE(store.Add(bystander));
        ASSERT_TRUE(store.Start(bystander));
        ASSERT_TRUE(store.Complete(bystander, {1, 1, 1}));
        reach(store, kID, from);
        // Taken after reach, so the steps that set up the state are not part of what is compared.
        const std::optional<TaskRecord> before = lookup(store, kID);
        const uint64_t countBefore = store.TerminalCount();

        // Stays null when the pair is not in the table, and the checks below then expect false, an
        // unchanged record and an unchanged counter.
        const Transition* t = nullptr;
        for (const Transition& c : kTransitions) {
          if (c.from == from && c.op == op) t = &c;
        }
        const bool got = apply(store, op, kID);

        EXPECT_EQ(got, t ? t->result : false);
        EXPECT_EQ(lookup(store, kID), t ? t->to : before);
        // For example, Complete from RUNNING starts at 1 for the bystander and must end at 2, and
        // the recount on the next line must agree.
        EXPECT_EQ(store.TerminalCount(), countBefore + (t ? t->counted : 0));
        EXPECT_EQ(store.TerminalCount(), terminalRecords(store, {kID, bystander}));
        auto [other, ok] = store.Lookup(bystander);
        EXPECT_TRUE(ok);
        EXPECT_EQ(other.Status, kSucceeded);
        EXPECT_EQ(static_cast<stats::Counts>(other), (stats::Counts{1, 1, 1}));
      }
    }
  }
}

TEST(StoreTest, NewStoreHoldsOneQueuedRecordPerText) {
  auto empty = newTaskStore({});
  EXPECT_EQ(lookup(*empty, "task[0]"), std::nullopt);
  EXPECT_EQ(empty->TerminalCount(), 0u);

  // The empty text in the middle must still get a record, or the numbering of the later ones would
  // shift.
  auto store = newTaskStore({"a b", "", "c"});
  for (int i = 0; i < 3; ++i) {
    std::optional<TaskRecord> r = lookup(*store, taskID(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, newTaskRecord(taskID(i)));
  }
  EXPECT_EQ(lookup(*store, "task[3]"), std::nullopt);
  EXPECT_EQ(lookup(*store, "task[00]"), std::nullopt);  // exact identifiers only
  EXPECT_EQ(lookup(*store, "a b"), std::nullopt);       // texts are not keys
}

// In numbered storage records are kept by number for identifiers in exactly
// taskID's form and by string for every other one; in keyed storage all by
// string. Either way an identifier finds only its own record: neighbours
// share a block of numbers, numbers far apart do not, and forms that read as
// the same number stay different tasks.
TEST(StoreTest, EveryIdentifierFindsOnlyItsOwnRecord) {
  for (TaskStore::Storage storage : kStorages) {
    SCOPED_TRACE(name(storage));
    const std::string ids[] = {
        "task[0]",          "task[1]",          "task[1023]", "task[1024]", "task[1025]",
        "task[9999999]",    "task[1073741823]",  // the last number kept by number
        "task[1073741824]",                      // the first kept by string
        "task[9000000000]", "task[01]",         "task[+1]",   "task[-1]",   "task[1 ]",
        "task[]",           "task[1",           "Task[1]",    "job-1",      "",
    };
    TaskStore store(storage);
    // All are added before any is used. If "task[01]" were read as number 1, its Add would be
    // refused here, since "task[1]" is already present.
    for (const std::string& id : ids) ASSERT_TRUE(store.Add(id)) << id;
    for (const std::string& id : ids) EXPECT_FALSE(store.Add(id)) << id;
    // Each one gets a different end, so that a record reached through another
    // identifier shows.
    int i = 0;
    for (const std::string& id : ids) {
      // Counts from 1, so "task[0]" ends SUCCEEDED, "task[1]" stays RUNNING and "task[1023]" stays
      // QUEUED, and so on through the 18 identifiers, six of each.
      ++i;
      if (i % 3 == 0) continue;  // stays QUEUED
      ASSERT_TRUE(store.Start(id)) << id;
      if (i % 3 == 1) {
        // The counts depend on the position: the fourth identifier gets {4, 40, 400}, so two
        // SUCCEEDED records cannot be mistaken for each other.
        ASSERT_TRUE(store.Complete(id, {i, 10 * i, 100 * i})) << id;
      }
    }
    i = 0;
    for (const std::string& id : ids) {
      ++i;
      SCOPED_TRACE(id);
      std::optional<TaskRecord> r = lookup(store, id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->ID, id);
      if (i % 3 == 0) {
        EXPECT_EQ(*r, newTaskRecord(id));
      } else if (i % 3 == 1) {
        EXPECT_EQ(r->Status, kSucceeded);
        EXPECT_EQ(static_cast<stats::Counts>(*r), (stats::Counts{i, 10 * i, 100 * i}));
      } else {
        EXPECT_EQ(r->Status, kRunning);
        EXPECT_EQ(static_cast<stats::Counts>(*r), stats::Counts{});
      }
    }
    for (const char* absent :
         {"task[2]", "task[1022]", "task[1026]", "task[10000000]", "task[001]", "job-2"}) {
      EXPECT_EQ(lookup(store, absent), std::nullopt) << absent;
      EXPECT_FALSE(store.Cancel(absent)) << absent;
    }
    // Removal and re-adding, by number and by string.
    for (const std::string id : {"task[2]", "job-2"}) {
      // Adding again after the removal shows that no trace of the old record blocks the
      // identifier. Both records are left QUEUED for the check below.
      ASSERT_TRUE(store.Add(id));
      EXPECT_TRUE(store.RemoveQueued(id));
      EXPECT_EQ(lookup(store, id), std::nullopt) << id;
      EXPECT_TRUE(store.Add(id));
    }
    store.CancelOpen();
    // The 2 are "task[2]" and "job-2", which are not in ids. Six records had SUCCEEDED and
    // CancelOpen ends the other 14, so both sides come to 20.
    EXPECT_EQ(store.TerminalCount(),
              terminalRecords(store, std::vector<std::string>(std::begin(ids), std::end(ids))) + 2);
  }
}

TEST(StoreTest, CancelRunningThenComplete) {
  auto store = newTaskStore({"x"});
  const std::string id = "task[0]";
  ASSERT_TRUE(store->Start(id));
  EXPECT_TRUE(store->Cancel(id));
  // The request is already recorded, so a second one changes nothing and gives false.
  EXPECT_FALSE(store->Cancel(id));
  EXPECT_FALSE(store->Complete(id, kCounts));
  // The counts stay as in a new record: those handed to Complete must be dropped when a cancel was
  // requested.
  TaskRecord want = newTaskRecord(id);
  want.Status = kCanceled;
  want.CancelRequested = true;
  EXPECT_EQ(lookup(*store, id), want);
  EXPECT_EQ(store->TerminalCount(), 1u);
}

TEST(StoreTest, CancelOpenCancelsOnlyOpenRecords) {
  auto store = newTaskStore({"queued", "running", "succeeded"});
  ASSERT_TRUE(store->Start("task[1]"));
  ASSERT_TRUE(store->Start("task[2]"));
  ASSERT_TRUE(store->Complete("task[2]", kCounts));
  ASSERT_EQ(store->TerminalCount(), 1u);
  store->CancelOpen();
  EXPECT_EQ(lookup(*store, "task[0]")->Status, kCanceled);
  EXPECT_EQ(lookup(*store, "task[1]")->Status, kCanceled);
  EXPECT_EQ(lookup(*store, "task[2]")->Status, kSucceeded);
  EXPECT_EQ(store->TerminalCount(), 3u);
  // A second call must not count the canceled records again.
  store->CancelOpen();  // nothing left open
  EXPECT_EQ(store->TerminalCount(), 3u);
}

TEST(StoreTest, LookedUpRecordsAreCopies) {
  auto store = newTaskStore({"x"});
  auto [before, ok] = store->Lookup("task[0]");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(store->Start("task[0]"));
  ASSERT_TRUE(store->Complete("task[0]", kCounts));
  // The copy was taken while the record was QUEUED and must not follow the later Start and
  // Complete.
  EXPECT_EQ(before, newTaskRecord("task[0]"));
}

// Many threads doing random operations on a few identifiers: every record
// stays consistent and the counter matches the terminal records.
TEST(StoreTest, ConcurrentOperationsKeepCounterExact) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(taskID(i));
  auto store = newTaskStore(std::vector<std::string>(6, "text"));  // task[0..5] present, task[6..11] absent

  constexpr int kThreads = 8;
  constexpr int kOpsPerThread = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is shared by
    // reference, which holds because the threads are joined before those objects go out of scope.
    threads.emplace_back([&, t] {
      // Fixed seeds give each thread the same sequence of operations in every run; only the
      // interleaving varies.
      std::mt19937 rng(1234 + t);
      std::uniform_int_distribution<size_t> pickID(0, ids.size() - 1);
      std::uniform_int_distribution<int> pickOp(0, 99);
      for (int i = 0; i < kOpsPerThread; ++i) {
        const std::string& id = ids[pickID(rng)];
        int r = pickOp(rng);
        // The bounds are running totals out of 100: Add gets 20, RemoveQueued 10, Start 20, and so
        // on. CancelOpen gets just 1, since it ends every open record at once. Results are ignored
        // because they depend on the interleaving.
        if (r < 20) {
          store->Add(id);
        } else if (r < 30) {
          store->RemoveQueued(id);
        } else if (r < 50) {
          store->Start(id);
        } else if (r < 62) {
          store->Complete(id, kCounts);
        } else if (r < 72) {
          store->Fail(id);
        } else if (r < 87) {
          store->Cancel(id);
        } else if (r < 88) {
          store->CancelOpen();
        } else {
          store->Lookup(id);
        }
      }
    });
  }
  // The checks below need a store that no longer changes, or the recount and the counter could be
  // read at different moments.
  for (auto& th : threads) th.join();

  uint64_t terminal = 0;
  for (const auto& id : ids) {
    auto [r, ok] = store->Lookup(id);
    if (!ok) continue;
    SCOPED_TRACE(id + " " + r.Status);
    EXPECT_EQ(r.ID, id);
    if (isTerminal(r.Status)) ++terminal;
    if (r.Status == kSucceeded) {
      EXPECT_EQ(static_cast<stats::Counts>(r), kCounts);
      // With a cancel requested, Complete would have ended in CANCELED, so SUCCEEDED and a request
      // never occur together.
      EXPECT_FALSE(r.CancelRequested);
    } else {
      EXPECT_EQ(static_cast<stats::Counts>(r), stats::Counts{});
    }
    // Fail after a request also ends in CANCELED. RUNNING and CANCELED records may carry the flag
    // or not, so they are not checked.
    if (r.Status == kQueued || r.Status == kFailed) {
      EXPECT_FALSE(r.CancelRequested);
    }
    EXPECT_TRUE(r.FailureReason.empty());
  }
  EXPECT_EQ(store->TerminalCount(), terminal);
  // Keeps the comparison above from passing merely because both sides are 0.
  EXPECT_GT(terminal, 0u);
}

}  // namespace
}  // namespace wordtally
