#include "runtime/diag/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace rt::diag {

namespace {

using Type = metrics::Exposition::Type;

std::optional<std::string> ReadSmallFile(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The fields of /proc/self/stat this needs.
struct Stat {
  uint64_t utime = 0, stime = 0;  // clock ticks
  uint64_t starttime = 0;         // clock ticks after boot
  uint64_t vsize = 0;             // bytes
  int64_t rss = 0;                // pages
};

std::optional<Stat> ReadStat() {
  std::optional<std::string> text = ReadSmallFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name, in parentheses, may hold blanks and parentheses: the
  // fields start after the last ')'. Field 3 (state) comes first there.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  Stat s;
  // Fields 3..24: state ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice num_threads
  // itrealvalue starttime vsize rss.
  const int got = std::sscanf(text->c_str() + close + 1,
                              " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %*d %*d %*d %*d %*d %*d "
                              "%lu %lu %ld",
                              &s.utime, &s.stime, &s.starttime, &s.vsize, &s.rss);
  if (got != 5) return std::nullopt;
  return s;
}

// Seconds since the epoch at boot (btime of /proc/stat); read once.
std::optional<uint64_t> BootTime() {
  static const std::optional<uint64_t> btime = []() -> std::optional<uint64_t> {
    std::optional<std::string> text = ReadSmallFile("/proc/stat");
    if (!text) return std::nullopt;
    const size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(text->c_str() + at + 7, nullptr, 10);
  }();
  return btime;
}

std::optional<int64_t> OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void WriteProcessMetrics(metrics::Exposition& out) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::optional<Stat> stat = ReadStat();
  if (stat && tick > 0) {
    out.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               Type::kCounter);
    out.Sample("process_cpu_seconds_total", {}, static_cast<double>(stat->utime + stat->stime) / tick);
  }
  if (std::optional<int64_t> fds = OpenFds()) {
    out.Family("process_open_fds", "Number of open file descriptors.", Type::kGauge);
    out.Sample("process_open_fds", {}, *fds);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge);
    out.Sample("process_max_fds", {}, static_cast<double>(limit.rlim_cur));
  }
  if (stat) {
    out.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge);
    out.Sample("process_virtual_memory_bytes", {}, stat->vsize);
    out.Family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge);
    out.Sample("process_resident_memory_bytes", {},
               stat->rss * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)));
  }
  if (std::optional<uint64_t> boot = BootTime(); boot && stat && tick > 0) {
    out.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
               Type::kGauge);
    out.Sample("process_start_time_seconds", {},
               static_cast<double>(*boot) + static_cast<double>(stat->starttime) / tick);
  }
}

}  // namespace rt::diag
