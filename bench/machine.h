// What a benchmark run ran on and how busy the machine was meanwhile, for the run's context:
// the CPU, the kernel, the load average at the start and the end, and the share of CPU time the
// hypervisor took (steal) over the run.
#pragma once

#include <cstdint>
#include <string>

namespace qxbench {

// The first line of /proc/stat: the ticks of every CPU since boot.
struct CpuTicks {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle and waiting for I/O
  uint64_t steal = 0;
};
CpuTicks ReadCpuTicks();

// The three figures of /proc/loadavg, "1-minute 5-minute 15-minute".
std::string LoadAverage();

std::string CpuModel();
std::string Kernel();  // release and version, as uname gives them

// The settings of glibc's allocator that the environment gives, "NAME=value" separated by
// spaces: GLIBC_TUNABLES and the older names of its malloc tunables (MALLOC_ARENA_MAX,
// MALLOC_TRIM_THRESHOLD_, ...); empty where the allocator is as it comes by default.
std::string AllocatorEnvironment();

// Adds the start's facts to the run's context: cpu_model, cores, kernel, load_avg_start and
// allocator_environment.
void RecordMachineAtStart();

// The end's facts, as JSON members: load_avg_end, and cpu_steal_percent and cpu_busy_percent
// of every CPU's time since `start`.
std::string MachineAtEnd(const CpuTicks& start);

// Writes `members` into the context of the benchmark's JSON output at `path`, which the library
// writes before the run and closes after it. False when the file cannot be rewritten.
bool AddToJsonContext(const std::string& path, const std::string& members);

}  // namespace qxbench
