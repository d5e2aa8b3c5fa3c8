// Keeping threads that take turns on one CPU.
#pragma once

#include <sched.h>

namespace rt {

// Restricts the calling thread, and every thread it starts from now on
// (a new thread inherits its creator's CPU mask), to the CPU it runs on now.
// Gives false, changing nothing, when the system does not tell the CPU or
// refuses the mask.
//
// Meant for threads that hand work from one to the next and block while the
// next one works: on one CPU each hand-off is a switch on that CPU, where on
// several it is a wake-up of another CPU, which on a virtual machine is a
// trip through the hypervisor. The price is that such threads no longer
// spread over idle CPUs, so it suits work that is mostly hand-offs.
inline bool StayOnCurrentCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The number of CPUs the calling thread may run on (its CPU mask), at least
// 1; 1 when the system does not tell.
inline int CpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace rt
