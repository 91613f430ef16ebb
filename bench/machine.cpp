/*
 * Gathers facts from /proc, uname and the environment and puts them into the run's context by two
 * routes: those of the start through the library, before it writes its output, and those of the
 * end by inserting text into the finished JSON file. CPU shares are differences between two tick
 * readings, so the first has to be taken before the run and kept until its end.
 */
#include "bench/machine.h"

#include <benchmark/benchmark.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qxbench {
namespace {

// A file that cannot be opened gives an empty line, which ReadCpuTicks turns into zeros.
std::string FirstLine(const char* path) {
  std::ifstream stream(path);
  std::string line;
  std::getline(stream, line);
  return line;
}

double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

CpuTicks ReadCpuTicks() {
  // cpu user nice system idle iowait irq softirq steal guest guest_nice; guest time is already
  // counted in user and nice.
  std::istringstream fields(FirstLine("/proc/stat"));
  std::string label;
  fields >> label;
  CpuTicks ticks;
  for (int field = 0; field < 8; ++field) {
    // Reset for each field, so that one the line lacks counts as 0.
    uint64_t value = 0;
    fields >> value;
    ticks.total += value;
    if (field == 3 || field == 4) ticks.idle += value;
    if (field == 7) ticks.steal = value;
  }
  return ticks;
}

std::string LoadAverage() {
  std::istringstream fields(FirstLine("/proc/loadavg"));
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string CpuModel() {
  std::ifstream stream("/proc/cpuinfo");
  for (std::string line; std::getline(stream, line);) {
    // The first processor's entry speaks for the machine; the 2 skips the colon and the space
    // after it.
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

std::string Kernel() {
  utsname name{};
  if (uname(&name) != 0) return "unknown";
  return std::string(name.release) + " " + name.version;
}

std::string AllocatorEnvironment() {
  std::string settings;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry = *variable;
    if (!entry.starts_with("GLIBC_TUNABLES=") && !entry.starts_with("MALLOC_")) continue;
    if (!settings.empty()) settings += ' ';
    settings += entry;
  }
  return settings;
}

void RecordMachineAtStart() {
  benchmark::AddCustomContext("cpu_model", CpuModel());
  benchmark::AddCustomContext("cores", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  benchmark::AddCustomContext("kernel", Kernel());
  benchmark::AddCustomContext("load_avg_start", LoadAverage());
  benchmark::AddCustomContext("allocator_environment", AllocatorEnvironment());
}

std::string MachineAtEnd(const CpuTicks& start) {
  const CpuTicks end = ReadCpuTicks();
  const uint64_t total = end.total - start.total;
  char members[160];
  // Busy includes steal, which is in the total but not in idle: of 1000 ticks with 700 idle and 20
  // stolen, steal is 2.00 and busy 30.0. The text ends in a comma because the context's existing
  // members follow it.
  std::snprintf(members, sizeof members,
                "\"load_avg_end\": \"%s\", \"cpu_steal_percent\": %.2f, "
                "\"cpu_busy_percent\": %.1f, ",
                LoadAverage().c_str(), Percent(end.steal - start.steal, total),
                Percent(total - (end.idle - start.idle), total));
  return members;
}

bool AddToJsonContext(const std::string& path, const std::string& members) {
  std::string document;
  {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return false;
    document.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  constexpr std::string_view kContext = "\"context\": {";
  const size_t at = document.find(kContext);
  if (at == std::string::npos) return false;
  document.insert(at + kContext.size(), members);
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << document;
  // Flushing before the state is tested brings out a write error that buffering could still hide.
  return static_cast<bool>(stream.flush());
}

}  // namespace qxbench
