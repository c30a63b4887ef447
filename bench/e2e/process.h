#pragma once
// Child processes of the load tool (broker, service, relay) and what /proc says about them.
//
// Every child runs in its own process group, so a Ctrl+C in the terminal reaches only the
// tool, which then stops the children in order; each child also gets SIGKILL from the kernel
// when the tool dies without cleaning up (kill -9). Live children are listed in a fixed table
// that the interrupt watchdog reads without locks.
//
// Thread rule: a Child is used from the thread that spawned it (the kernel ties the death
// signal to that thread). kill_all_children and the /proc readers are safe from any thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace dororiruvi::bench {

class Child {
 public:
  // Runs argv[0] (looked up in PATH when it has no slash) with stdout and stderr appended to
  // log_path.
  static Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv,
                                              const std::string& log_path);
  ~Child();  // stop(5 s) when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  // False once the process has ended (reaped here).
  bool running();
  // SIGTERM, then SIGKILL after `grace`. The exit status, or 128 + signal number.
  int stop(std::chrono::milliseconds grace);

 private:
  Child(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  void reap(int status);

  pid_t pid_;
  std::string name_;
  int exit_status_ = -1;
};

// SIGKILL to every child still listed; for the last way out, when orderly stopping hangs.
void kill_all_children();

// CPU time of a whole process so far, read two ways: utime + stime of /proc/PID/stat, which
// counts threads that have ended but only in clock ticks (10 ms), and the sum of the run times
// of the live threads in /proc/PID/task/*/schedstat, in nanoseconds (0 when the kernel does
// not keep them).
struct CpuSample {
  double ticks_seconds = 0;
  double threads_seconds = 0;
  long long context_switches = 0;  // voluntary and forced, summed over the live threads
};
Result<CpuSample> cpu_sample(pid_t pid);
// Seconds between two samples: the nanosecond sum when it agrees with the ticks to within two
// ticks (no thread ended meanwhile), else the ticks.
double cpu_between(const CpuSample& before, const CpuSample& after);
// A "kB" line of /proc/PID/status, such as "VmRSS" or "VmHWM", in KiB.
Result<long> status_kib(pid_t pid, const std::string& key);

// Stop signals (SIGINT, SIGTERM, SIGHUP) are blocked in the calling thread and every thread
// created after it, and taken by a thread of their own: the first one raises the interrupted
// flag; when the tool has not finished `grace` later, every child gets SIGKILL and the tool
// exits with 130. Call first thing in main.
void install_interrupt_handling(std::chrono::milliseconds grace);
bool interrupted();

// A fresh folder under /tmp, removed with everything in it by the destructor.
class TempDir {
 public:
  static Result<TempDir> create(const std::string& prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
Result<int> free_loopback_port();
// True when something accepts a TCP connection on 127.0.0.1:port.
bool accepts_connections(int port);

// The last `lines` lines of a text file (for showing a child's log after a failure).
std::string tail_of_file(const std::string& path, int lines);

}  // namespace dororiruvi::bench
