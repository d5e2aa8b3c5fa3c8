// The standard process metrics of a Prometheus scrape, read from /proc at
// the moment of the call: process_cpu_seconds_total, process_open_fds,
// process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes and process_start_time_seconds (seconds
// since the Unix epoch), with their customary meanings. A figure that cannot
// be read is left out. Safe to call from any thread.
#pragma once

#include "runtime/base/metrics.h"

namespace rt::diag {

void WriteProcessMetrics(metrics::Exposition& out);

}  // namespace rt::diag
