// A program a benchmark runs beside itself: a contender (the benchmark
// started again with --serve=KIND, see contenders.h) or dorvane-serve. Its
// standard input and output are pipes to the benchmark; its standard error
// is the benchmark's or a file. Linux only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace dorvane::bench {

struct ChildCommand {
  std::string program = "/proc/self/exe";
  std::vector<std::string> args;  // argv, its name first
  std::vector<std::string> env;   // "NAME=value", over the benchmark's own
  std::string stderrPath;         // empty: the benchmark's
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  static std::unique_ptr<ChildProcess> Start(const ChildCommand& command, std::string& error) {
    // Everything the child needs is made before the fork: the benchmark may
    // have threads, and after a fork only async-signal-safe calls are safe.
    std::vector<std::string> env = command.env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& own : command.env)
        if (own.size() > name.size() && own.compare(0, name.size(), name) == 0 && own[name.size()] == '=')
          replaced = true;
      if (!replaced) env.emplace_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int errorFd = -1;
    if (!command.stderrPath.empty()) {
      errorFd = ::open(command.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (errorFd < 0) {
        error = command.stderrPath + ": " + std::strerror(errno);
        return nullptr;
      }
    }
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      error = std::strerror(errno);
      if (errorFd >= 0) ::close(errorFd);
      return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      error = std::strerror(errno);
      return nullptr;
    }
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      if (errorFd >= 0) ::dup2(errorFd, 2);
      // A benchmark that is killed takes its contenders with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Not the other contenders' lines, nor the web clients' sockets.
      ::close_range(3, ~0U, 0);
      ::execve(command.program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (errorFd >= 0) ::close(errorFd);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, toChild[1], fromChild[0]));
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(to_);
    ::close(from_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line the child writes on its standard output, within the time.
  std::optional<std::string> Line(milliseconds within) {
    const auto end = Clock::now() + within;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool Send(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    return ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // True once the child has ended; its exit status is then in exitStatus().
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    Reaped(status);
    return true;
  }
  // The exit code, or 128 + the signal that ended it.
  [[nodiscard]] int exitStatus() const { return exitStatus_; }

  struct Syncs {
    unsigned long long calls = 0;  // seen by sync_calls.cpp, closing included
    unsigned long long table = 0;  // the drive table's count before closing
  };

  // Asks a contender to end ("quit"); its syncs, once it has.
  std::optional<Syncs> Finish() {
    std::optional<Syncs> syncs;
    if (Send("quit")) {
      if (const auto line = Line(milliseconds(20000)); line && line->starts_with("syncs ")) {
        Syncs s;
        if (std::sscanf(line->c_str(), "syncs %llu table %llu", &s.calls, &s.table) == 2) syncs = s;
      }
    }
    AwaitEnd(milliseconds(10000));
    return syncs;
  }

  // Sends the signal and waits for the end, then kills; the exit status.
  int Stop(int signal, milliseconds within = milliseconds(10000)) {
    if (pid_ > 0) ::kill(pid_, signal);
    AwaitEnd(within);
    return exitStatus_;
  }

 private:
  ChildProcess(pid_t pid, int to, int from) : pid_(pid), to_(to), from_(from) {}

  void AwaitEnd(milliseconds within) {
    const auto end = Clock::now() + within;
    while (!Exited() && Clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      Reaped(status);
    }
  }

  void Reaped(int status) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }

  pid_t pid_;
  int to_, from_;
  int exitStatus_ = -1;
  std::string buffer_;
};

}  // namespace dorvane::bench
