// What one hand-off between two threads costs on this machine: the floor
// under the per-task overhead of the batch runner and the service, where
// every task passes a worker, its analysis thread and back, then the
// collector. Each benchmark reports wall time and the CPU time of the whole
// process per iteration (both threads):
//   ./build-rel/wordtally_bench --benchmark_filter=Handoff
//
// Handoff/futex_round_trip: two threads bounce a word with futex waits and
//   wakes: two sleeps and two wakes per iteration, nothing else.
// Handoff/analysis_round_trip: analyzeTaskAsyncContext on a one-word text:
//   a parked analysis thread is handed the count and the caller blocks until
//   it has ended, as a worker does for every task.
// Handoff/outcome_send: a send to a hand-off whose receiver waits in Recv,
//   as a worker delivers each outcome to the collector.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "async_context.h"
#include "runtime/base/context.h"
#include "runtime/base/futex.h"
#include "runtime/base/sync.h"

namespace {

void FutexRoundTrip(benchmark::State& state) {
  // Odd: the partner's turn; even: the caller's. Each side sleeps until the
  // word leaves the value it saw and wakes the other after each move.
  std::atomic<uint32_t> word{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    uint32_t seen = 0;
    for (;;) {
      uint32_t v;
      while ((v = word.load()) == seen) rt::FutexWait(&word, seen);
      if (stop.load()) return;
      word.store(v + 1);
      rt::FutexWake(&word, 1);
      seen = v + 1;
    }
  });
  uint32_t v = 0;
  for (auto _ : state) {
    word.store(v + 1);
    rt::FutexWake(&word, 1);
    uint32_t now;
    while ((now = word.load()) == v + 1) rt::FutexWait(&word, v + 1);
    v = now;
  }
  stop.store(true);
  word.store(v + 1);
  rt::FutexWake(&word, 1);
  partner.join();
}
BENCHMARK(FutexRoundTrip)->Name("Handoff/futex_round_trip")->MeasureProcessCPUTime()->UseRealTime();

void AnalysisRoundTrip(benchmark::State& state) {
  rt::ContextPtr ctx = rt::Background();
  for (auto _ : state) {
    stats::CountResult r = wordtally::analyzeTaskAsyncContext(ctx, "alpha", 100);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(AnalysisRoundTrip)->Name("Handoff/analysis_round_trip")->MeasureProcessCPUTime()->UseRealTime();

void OutcomeSend(benchmark::State& state) {
  rt::Handoff<int> outputs;
  std::thread collector([&] {
    while (outputs.Recv()) {
    }
  });
  for (auto _ : state) {
    int v = 1;
    rt::WaitFirst({&outputs.send_signal()},
                  [&] { return outputs.TrySend(v) == rt::SendStatus::kFull ? -1 : 0; });
  }
  outputs.Close();
  collector.join();
}
BENCHMARK(OutcomeSend)->Name("Handoff/outcome_send")->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
