// One process's registration among the processes that share the task table:
// a row of lex_task_owners, with an id new at every registration, whose
// lease_end (database time) the process renews several times per lease.
//
// The database's view: a registration is live while its lease_end is ahead
// of clock_timestamp(). A renewal moves lease_end forward only while it is
// still ahead ("… WHERE id = $me AND lease_end > clock_timestamp()"), so an
// expired lease cannot come back, and a renewal and a takeover that deletes
// the row are serialised by the row itself: whichever commits first decides.
//
// The process's view (Trusted): a lease is trusted only until the moment the
// last successful renewal was sent plus the lease, by the monotonic clock,
// so that a process that cannot renew (paused, cut off, its database slow)
// stops trusting its lease no later than the database stops counting it.
//
// A keeper thread renews on a dedicated connection (not the pool, whose
// queue could delay a renewal) every quarter lease, and listens there for
// cancel notifications on the table's channel. A notification only makes
// it renew at once; each renewal also reads the cancel requests of this
// registration's running tasks (so a lost notification only delays a
// cancel), as does the first renewal after the connection was made again.
// When a renewal finds the registration gone (expired, taken over), the
// lease is lost: Owner() turns 0, the `lost` hook runs, and the keeper
// registers again under a new id. A lost connection is dialed again with a
// backoff from 50 ms to 400 ms; Settled() is false until a renewal has
// succeeded since.
//
// Thread safety: Owner, Trusted, Settled and the counters may be read from
// any thread; Start and Leave are called once each, by the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/base/context.h"
#include "runtime/base/error.h"
#include "runtime/base/sync.h"
#include "runtime/pg/db.h"

namespace wordtally {

class sqlLease {
 public:
  struct Hooks {
    // Tasks of this registration that have a cancel request (their ids).
    std::function<void(const std::vector<std::string>& ids)> cancelRequested;
    // The registration was lost: its tasks are no longer this process's.
    // Runs after Owner() has turned 0, on the keeper thread.
    std::function<void()> lost;
  };

  // Dials the keeper's connection, listens on channel and registers.
  // "register SQL task process: %w" on failure.
  static std::pair<std::unique_ptr<sqlLease>, rt::Error> Register(const rt::ContextPtr& ctx,
                                                                  std::shared_ptr<rt::pg::DB> db,
                                                                  std::chrono::milliseconds lease,
                                                                  std::string channel, rt::Signal* changed);
  ~sqlLease();
  sqlLease(const sqlLease&) = delete;
  sqlLease& operator=(const sqlLease&) = delete;

  // Starts the keeper thread.
  void Start(Hooks hooks);

  // The registration's id; 0 while there is none (lost, not yet made again).
  int64_t Owner() const { return owner.load(std::memory_order_acquire); }
  // Whether the lease is trusted now (see above).
  bool Trusted() const;
  // Whether a renewal (or the registration) has succeeded since the keeper's
  // connection was last made.
  bool Settled() const { return settled.load(std::memory_order_acquire); }
  // Renewals that succeeded; registrations lost.
  uint64_t Renewals() const { return renewals.load(std::memory_order_relaxed); }
  uint64_t Losses() const { return losses.load(std::memory_order_relaxed); }

  // Stops the keeper and, with unregister, deletes the registration (when
  // it is still this process's). Later calls do nothing.
  rt::Error Leave(const rt::ContextPtr& ctx, bool unregister = true);

 private:
  sqlLease(std::shared_ptr<rt::pg::DB> db, std::chrono::milliseconds lease, std::string channel,
           rt::Signal* changed);
  // Dials and listens; the connection is set on success.
  rt::Error connect(const rt::ContextPtr& ctx);
  // Makes a new registration on the connection.
  rt::Error registerOwner(const rt::ContextPtr& ctx);
  // Renews and reads the cancel requests; on a lost registration, runs the
  // lost hook. An error means the connection is no longer usable.
  rt::Error renew();
  void keep();
  void changedNow();

  const std::shared_ptr<rt::pg::DB> db;
  const std::chrono::milliseconds lease;
  const std::string channel;
  rt::Signal* const changed;  // notified whenever Owner, Trusted or Settled may have changed
  Hooks hooks;

  // Used by the keeper thread alone once it runs (before: by Register; after
  // it stops: by Leave).
  std::unique_ptr<rt::pg::Dedicated> conn;
  rt::Clock::time_point lastSent;

  std::atomic<int64_t> owner{0};
  std::atomic<int64_t> trustedUntil{0};  // steady clock, nanoseconds since its epoch
  std::atomic<bool> settled{false};
  std::atomic<uint64_t> renewals{0};
  std::atomic<uint64_t> losses{0};
  const rt::ContextAndCancel stop;
  std::thread keeper;
  bool left = false;  // Leave's, on the owner's thread
};

// The channel of the table's cancel notifications, named after the schema
// where the statements find the table and the table ("schema.lex_tasks";
// "lex_tasks." and the schema's md5 when that would not fit a channel name).
std::pair<std::string, rt::Error> sqlCancelChannel(const rt::ContextPtr& ctx, rt::pg::DB& db);

}  // namespace wordtally
