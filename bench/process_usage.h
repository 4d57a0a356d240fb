// What a process costs while it waits: its threads' context switches (each
// one a wake-up or a preemption) and their time on a CPU, from /proc. Linux
// only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace dorvane::bench {

struct ThreadUsage {
  std::uint64_t switches = 0;  // voluntary + nonvoluntary
  std::uint64_t cpuNs = 0;     // schedstat: time on a CPU
};

struct ProcessUsage {
  std::map<int, ThreadUsage> threads;  // by thread id
  std::uint64_t ticks = 0;             // utime + stime of /proc/<pid>/stat, in clock ticks
};

inline ThreadUsage ReadThread(const std::filesystem::path& task) {
  ThreadUsage u;
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:"))
      u.switches += std::stoull(line.substr(line.find(':') + 1));
  }
  std::ifstream(task / "schedstat") >> u.cpuNs;
  return u;
}

inline ProcessUsage ReadProcess(pid_t pid) {
  ProcessUsage p;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec))
    p.threads[std::stoi(task.path().filename().string())] = ReadThread(task.path());
  // Fields 14 and 15, after the command name in parentheses (which may hold
  // spaces).
  std::ifstream statFile(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) p.ticks += std::stoull(field);
  }
  return p;
}

struct IdleFigures {
  double seconds = 0;
  double switchesPerSecond = 0;
  double cpuPercent = 0;      // from schedstat, all threads
  double tickCpuPercent = 0;  // from utime + stime, for comparison
  int threads = 0;
};

// The change from before to after; threads that appeared count in full.
inline IdleFigures Difference(const ProcessUsage& before, const ProcessUsage& after, double seconds,
                              long ticksPerSecond) {
  IdleFigures f;
  f.seconds = seconds;
  f.threads = static_cast<int>(after.threads.size());
  std::uint64_t switches = 0, cpuNs = 0;
  for (const auto& [tid, now] : after.threads) {
    const auto was = before.threads.find(tid);
    const ThreadUsage then = was == before.threads.end() ? ThreadUsage{} : was->second;
    switches += now.switches - then.switches;
    cpuNs += now.cpuNs - then.cpuNs;
  }
  f.switchesPerSecond = static_cast<double>(switches) / seconds;
  f.cpuPercent = 100.0 * static_cast<double>(cpuNs) / 1e9 / seconds;
  f.tickCpuPercent = 100.0 * static_cast<double>(after.ticks - before.ticks) /
                     static_cast<double>(ticksPerSecond) / seconds;
  return f;
}

// CPU time of all the process's threads so far.
inline double CpuSecondsOf(pid_t pid) {
  std::uint64_t ns = 0;
  for (const auto& [tid, usage] : ReadProcess(pid).threads) ns += usage.cpuNs;
  return static_cast<double>(ns) / 1e9;
}

// The process left alone for the given seconds.
inline IdleFigures MeasureIdle(pid_t pid, int seconds) {
  using Clock = std::chrono::steady_clock;
  // Whatever the last exchange left to run (a refresh of the panels, a
  // deadline) runs out first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const ProcessUsage before = ReadProcess(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ProcessUsage after = ReadProcess(pid);
  return Difference(before, after, std::chrono::duration<double>(Clock::now() - start).count(),
                    ::sysconf(_SC_CLK_TCK));
}

}  // namespace dorvane::bench
