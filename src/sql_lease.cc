/*
 * Keeps one row of lex_task_owners alive from a background thread and publishes its state through
 * atomics. Register dials and inserts the row on the caller's thread, Start hands the connection
 * to keep(), and Leave joins that thread before it uses the connection again. Within keep(), an
 * error from registering or renewing drops the connection, and the next pass dials a new one.
 */
#include "sql_lease.h"

#include <algorithm>
#include <charconv>

#include "runtime/base/defer.h"
#include "runtime/base/format.h"
#include "runtime/base/thread_name.h"

namespace wordtally {

namespace {

// A PostgreSQL channel name holds at most 63 bytes: 53 bytes of schema and the 10 of '.lex_tasks'
// just fit, hence the limit of 54. The md5 form takes 10 + 32 = 42 bytes.
constexpr const char* kChannel =
    "SELECT CASE WHEN octet_length(coalesce(current_schema(), '')) < 54 "
    "THEN coalesce(current_schema(), '') || '.lex_tasks' "
    "ELSE 'lex_tasks.' || md5(current_schema()) END";
constexpr const char* kRegister =
    "INSERT INTO lex_task_owners (lease_end) VALUES (clock_timestamp() + $1 * interval '1 millisecond') "
    "RETURNING id";
// One row 'renewed' when the lease was renewed, then one row per running
// task of this registration with a cancel request.
constexpr const char* kRenew =
    "WITH renewed AS (UPDATE lex_task_owners SET lease_end = clock_timestamp() + $2 * interval '1 "
    "millisecond' "
    "WHERE id = $1 AND lease_end > clock_timestamp() RETURNING id) "
    "SELECT 'renewed', NULL FROM renewed "
    "UNION ALL SELECT 'cancel', t.id FROM lex_tasks t "
    "WHERE t.status = 'RUNNING' AND t.owner = $1 AND t.cancel_requested AND EXISTS (SELECT 1 FROM renewed)";
constexpr const char* kUnregister = "DELETE FROM lex_task_owners WHERE id = $1";

// Bounds the dial and the listen after the connection was lost.
constexpr std::chrono::seconds kConnectTimeout(10);
constexpr std::chrono::milliseconds kBackoffFirst(50);
constexpr std::chrono::milliseconds kBackoffMax(400);

int64_t steadyNanos(rt::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool parseInt(const std::string& text, int64_t* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  // The whole text must be the number: "12x" stops at the x and fails, though *value is already
  // 12.
  return ec == std::errc() && end == text.data() + text.size();
}

// LISTEN's channel is an identifier: quoted, with its quotes doubled.
std::string quotedIdentifier(const std::string& name) {
  // Unquoted, the dot in the channel name would be a syntax error and capitals would be folded to
  // lower case.
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::pair<std::string, rt::Error> sqlCancelChannel(const rt::ContextPtr& ctx, rt::pg::DB& db) {
  std::string channel;
  if (rt::Error err = db.QueryRow(ctx, kChannel).Scan(&channel)) return {"", err};
  return {channel, rt::Error()};
}

std::pair<std::unique_ptr<sqlLease>, rt::Error> sqlLease::Register(const rt::ContextPtr& ctx,
                                                                   std::shared_ptr<rt::pg::DB> db,
                                                                   std::chrono::milliseconds lease,
                                                                   std::string channel, rt::Signal* changed) {
  std::unique_ptr<sqlLease> l(new sqlLease(std::move(db), lease, std::move(channel), changed));
  if (rt::Error err = l->connect(ctx)) return {nullptr, rt::Errorf("register SQL task process: %w", err)};
  if (rt::Error err = l->registerOwner(ctx))
    return {nullptr, rt::Errorf("register SQL task process: %w", err)};
  return {std::move(l), rt::Error()};
}

sqlLease::sqlLease(std::shared_ptr<rt::pg::DB> db, std::chrono::milliseconds lease, std::string channel,
                   rt::Signal* changed)
    : db(std::move(db)),
      lease(lease),
      channel(std::move(channel)),
      changed(changed),
      stop(rt::WithCancel(rt::Background())) {}

// Leaves the row in place: without an earlier Leave, the registration counts as live until its
// lease_end passes.
sqlLease::~sqlLease() {
  stop.cancel();
  if (keeper.joinable()) keeper.join();
}

void sqlLease::Start(Hooks h) {
  hooks = std::move(h);
  keeper = std::thread([this] {
    rt::SetThreadName("sql-lease");
    keep();
  });
}

bool sqlLease::Trusted() const {
  return steadyNanos(rt::Clock::now()) < trustedUntil.load(std::memory_order_acquire);
}

void sqlLease::changedNow() {
  if (changed) changed->NotifyAll();
}

rt::Error sqlLease::connect(const rt::ContextPtr& ctx) {
  rt::pg::DedicatedResult d = db->Dedicate(ctx);
  if (d.err) return d.err;
  if (rt::Error err = d.conn->Exec(ctx, "LISTEN " + quotedIdentifier(channel)).err) return err;
  // Set only after LISTEN has succeeded, so keep() can take a non-null conn as one that is already
  // listening.
  conn = std::move(d.conn);
  return rt::Error();
}

rt::Error sqlLease::registerOwner(const rt::ContextPtr& ctx) {
  // Taken before the query goes out, so that trust ends no later than the row's lease. With a 10 s
  // lease sent at second 100 and executed at 101, trust ends at 110 and lease_end is 111.
  const rt::Clock::time_point sent = rt::Clock::now();
  rt::pg::Dedicated::QueryResult r = conn->Query(ctx, kRegister, {static_cast<int64_t>(lease.count())});
  if (r.err) return r.err;
  int64_t id = 0;
  if (r.rows.size() != 1 || !r.rows[0][0] || !parseInt(*r.rows[0][0], &id)) {
    return rt::Error::New("registration gave no id");
  }
  lastSent = sent;
  // Stored before owner, so a reader that loads the new id also sees the trust limit that belongs
  // to it.
  trustedUntil.store(steadyNanos(sent + lease), std::memory_order_release);
  owner.store(id, std::memory_order_release);
  settled.store(true, std::memory_order_release);
  changedNow();
  return rt::Error();
}

rt::Error sqlLease::renew() {
  const int64_t me = Owner();
  const rt::Clock::time_point sent = rt::Clock::now();
  // Half a lease leaves time to recover: with 10 s, a renewal due at 2.5 s gives up at about 7.5
  // s, while the old lease is still trusted for 2.5 s.
  rt::ContextAndCancel bound = rt::WithTimeout(stop.ctx, lease / 2);
  rt::pg::Dedicated::QueryResult r =
      conn->Query(bound.ctx, kRenew, {me, static_cast<int64_t>(lease.count())});
  bound.cancel();
  if (r.err) return r.err;
  lastSent = sent;
  // UNION ALL promises no row order, so the ids are collected first and handed on only once the
  // renewal is known to have succeeded.
  std::vector<std::string> cancels;
  bool renewed = false;
  for (const auto& row : r.rows) {
    if (row.size() != 2 || !row[0]) continue;
    if (*row[0] == "renewed") renewed = true;
    if (*row[0] == "cancel" && row[1]) cancels.push_back(*row[1]);
  }
  if (!renewed) {
    // Expired or taken over: the tasks held under it are someone else's.
    owner.store(0, std::memory_order_release);
    losses.fetch_add(1, std::memory_order_relaxed);
    changedNow();
    if (hooks.lost) hooks.lost();
    // Not an error, since the connection still works: keep() retains it and, finding Owner() 0,
    // registers again on its next pass.
    return rt::Error();
  }
  trustedUntil.store(steadyNanos(sent + lease), std::memory_order_release);
  settled.store(true, std::memory_order_release);
  renewals.fetch_add(1, std::memory_order_relaxed);
  changedNow();
  // Runs on the keeper thread, so a slow hook delays the next renewal.
  if (!cancels.empty() && hooks.cancelRequested) hooks.cancelRequested(cancels);
  return rt::Error();
}

void sqlLease::keep() {
  std::chrono::milliseconds backoff = kBackoffFirst;
  for (;;) {
    if (stop.ctx->Done()) return;
    if (!conn) {
      rt::ContextAndCancel attempt = rt::WithTimeout(stop.ctx, kConnectTimeout);
      rt::Error err = connect(attempt.ctx);
      attempt.cancel();
      if (err) {
        // A timed wait on the stop context rather than a sleep, so that a stop ends the pause
        // early. Repeated failures pause 50, 100, 200, then 400 ms each.
        rt::ContextAndCancel pause = rt::WithTimeout(stop.ctx, backoff);
        pause.ctx->Wait();
        pause.cancel();
        backoff = std::min(backoff * 2, kBackoffMax);
        continue;
      }
      backoff = kBackoffFirst;
      lastSent = rt::Clock::time_point();  // renew (and read the cancels) at once
    }
    rt::Error err;
    if (Owner() == 0) {
      rt::ContextAndCancel attempt = rt::WithTimeout(stop.ctx, lease / 2);
      err = registerOwner(attempt.ctx);
      attempt.cancel();
    } else {
      // Until the next renewal is due, a notification comes or the
      // connection is lost.
      rt::ContextAndCancel until = rt::WithDeadline(stop.ctx, lastSent + lease / 4);
      rt::pg::Dedicated::WaitResult w = conn->WaitNotified(until.ctx);
      until.cancel();
      // A stop ends the wait too. Returning before renew() keeps conn for Leave, which can then
      // delete the row over it.
      if (stop.ctx->Done()) return;
      err = w.lost ? rt::Error::New("connection lost") : renew();
    }
    if (err) {
      // owner and trustedUntil stay as they are, because the row may still be live; the first
      // renewal on the new connection decides.
      conn.reset();
      settled.store(false, std::memory_order_release);
      changedNow();
    }
  }
}

rt::Error sqlLease::Leave(const rt::ContextPtr& ctx, bool unregister) {
  if (left) return rt::Error();
  // Set before the work, so a delete that fails is not tried again by a later call.
  left = true;
  stop.cancel();
  if (keeper.joinable()) keeper.join();
  // Read only after the join: until then the keeper could still lose the registration or make a
  // new one.
  const int64_t me = Owner();
  owner.store(0, std::memory_order_release);
  trustedUntil.store(0, std::memory_order_release);
  changedNow();
  if (me == 0 || !unregister) {
    conn.reset();
    return rt::Error();
  }
  // The keeper may have stopped while it had no connection; the delete then goes through the pool.
  rt::pg::ExecResult r = conn ? conn->Exec(ctx, kUnregister, {me}) : db->Exec(ctx, kUnregister, {me});
  conn.reset();
  return r.err;
}

}  // namespace wordtally
