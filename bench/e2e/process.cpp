/*
 * Starts, watches and stops the tool's child processes, reads their CPU and memory use from /proc,
 * and takes over the stop signals. spawn lists a pid in g_children and reap removes it; the signal
 * thread kills from that table when an orderly stop takes too long. running and stop both finish a
 * child through reap, which keeps the exit status and clears pid_. The first stop signal sets
 * g_interrupted, which is polled through interrupted(). For CPU use, two cpu_sample results go to
 * cpu_between.
 */
#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"

namespace dororiruvi::bench {
namespace {

using namespace std::chrono_literals;

// Read lock-free by the watchdog thread; a slot holds 0 when free.
std::array<std::atomic<pid_t>, 16> g_children{};
std::atomic<bool> g_interrupted{false};

void list_child(pid_t pid) {
  // A failed exchange overwrites expected with the slot's content, so it is set afresh for each
  // slot. A pid that finds all 16 slots taken stays unlisted, and kill_all_children does not reach
  // it.
  for (auto& slot : g_children) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
}

void unlist_child(pid_t pid) {
  for (auto& slot : g_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

Error errno_text(std::string_view what) { return Error(textf("%s: %s", what, std::strerror(errno))); }

// execv after fork must not search PATH itself (not async-signal-safe), so it is done here.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv,
                                            const std::string& log_path) {
  if (argv.empty()) return fail("spawn: no program");
  const std::string program = resolve_program(argv[0]);
  // Built before the fork, since allocating memory in the child is not async-signal-safe. The
  // pointers refer to the strings in argv, which must stay unchanged until execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // dup2 does not copy the close-on-exec flag, so descriptors 0 to 2 survive the exec while this
  // one closes by itself.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail(errno_text("open " + log_path));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The child reports a failed exec through this pipe; a successful exec closes it silently.
  int report[2];
  if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    // Taken first, because close may change errno.
    Error err = errno_text("spawn " + argv[0]);
    ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return fail(err);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    Error err = errno_text("fork");
    ::close(log_fd);
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return fail(err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the tool died between fork and prctl, the death signal would never come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec. If the signals blocked by install_interrupt_handling stayed
    // blocked, the SIGTERM from stop could remain pending in the child without effect.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(program.c_str(), args.data());
    const int code = errno;
    [[maybe_unused]] auto written = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  ::close(report[1]);
  int code = 0;
  // Blocks until the child execs or exits, so a Child is returned only after the exec. Success
  // shows as end of file with 0 bytes, which can arrive only because the parent closed its own
  // write end above.
  const auto got = ::read(report[0], &code, sizeof code);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(pid, nullptr, 0);
    return fail(textf("cannot run %s: %s", program, std::strerror(code)));
  }
  list_child(pid);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string name = argv[0].substr(argv[0].rfind('/') + 1);
  return std::unique_ptr<Child>(new Child(pid, std::move(name)));
}

Child::~Child() {
  if (pid_ > 0) stop(5000ms);
}

void Child::reap(int status) {
  // Exit code 3 stays 3; death by SIGKILL (9) becomes 137. The pid is then forgotten, because the
  // kernel may give it to another process once it has been waited for.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  unlist_child(pid_);
  pid_ = -1;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reap(status);
  return pid_ > 0;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return exit_status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return exit_status_;
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "e2e: %s (pid %d) did not stop within %lld ms, killing it\n", name_.c_str(),
               static_cast<int>(pid_), static_cast<long long>(grace.count()));
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reap(status);
  return exit_status_;
}

void kill_all_children() {
  for (auto& slot : g_children) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

namespace {

long clock_ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

}  // namespace

Result<CpuSample> cpu_sample(pid_t pid) {
  std::ifstream in(textf("/proc/%d/stat", static_cast<int>(pid)));
  std::string line;
  if (!std::getline(in, line)) return fail(textf("no /proc/%d/stat", static_cast<int>(pid)));
  // The command name (field 2) may hold blanks and parentheses; the fields after it do not.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fail("malformed /proc stat line");
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::atoll(field.c_str());
    if (index == 15) stime = std::atoll(field.c_str());
  }
  CpuSample sample;
  sample.ticks_seconds = static_cast<double>(utime + stime) / static_cast<double>(clock_ticks_per_second());

  long long nanoseconds = 0;
  std::error_code ec;
  // The error_code forms end the walk quietly when the process goes away in the middle, where the
  // plain ones would throw.
  for (std::filesystem::directory_iterator it(textf("/proc/%d/task", static_cast<int>(pid)), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "schedstat");
    long long run_ns = 0;
    if (stat >> run_ns) nanoseconds += run_ns;  // a thread that ended meanwhile has no file
    std::ifstream status(it->path() / "status");
    std::string entry;
    while (std::getline(status, entry)) {
      if (entry.starts_with("voluntary_ctxt_switches:") || entry.starts_with("nonvoluntary_ctxt_switches:")) {
        sample.context_switches += std::atoll(entry.c_str() + entry.find(':') + 1);
      }
    }
  }
  sample.threads_seconds = static_cast<double>(nanoseconds) / 1e9;
  return sample;
}

double cpu_between(const CpuSample& before, const CpuSample& after) {
  const double ticks = after.ticks_seconds - before.ticks_seconds;
  const double threads = after.threads_seconds - before.threads_seconds;
  // At 100 ticks per second this is 0.02 s. If the ticks say 1.50 s, a thread sum of 1.507 s is
  // returned, but 1.1 s, after a thread with 0.4 s has ended, is too far off and gives 1.50 s.
  const double tolerance = 2.0 / static_cast<double>(clock_ticks_per_second());
  if (after.threads_seconds > 0 && threads >= 0 && std::abs(threads - ticks) <= tolerance) return threads;
  return ticks;
}

Result<long> status_kib(pid_t pid, const std::string& key) {
  std::ifstream in(textf("/proc/%d/status", static_cast<int>(pid)));
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer name. atol skips the blanks and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return fail(textf("no %s in /proc/%d/status", key, static_cast<int>(pid)));
}

void install_interrupt_handling(std::chrono::milliseconds grace) {
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // New threads inherit this mask, so it must be set before they are created; a thread without it
  // could take the signal's default action and end the tool.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals, grace] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    g_interrupted = true;
    std::fprintf(stderr, "\ne2e: interrupted, stopping (again to kill at once)\n");
    // Either a second signal or the grace period ends the wait for an orderly exit.
    const timespec wait{.tv_sec = static_cast<time_t>(grace.count() / 1000),
                        .tv_nsec = static_cast<long>(grace.count() % 1000) * 1000000};
    sigtimedwait(&stop_signals, nullptr, &wait);
    kill_all_children();
    // _Exit skips destructors and exit handlers, which could themselves hang, so a TempDir still
    // alive stays on disk.
    std::_Exit(130);
  }).detach();
}

bool interrupted() { return g_interrupted.load(); }

Result<TempDir> TempDir::create(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(errno_text("mkdtemp"));
  return TempDir(tmpl);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<int> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 from the zeroed addr lets the kernel pick one, and getsockname writes the choice back
  // into addr.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) return fail("no free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Success means a real connection, which the server sees opened and closed again without data.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string tail_of_file(const std::string& path, int lines) {
  std::ifstream in(path);
  std::deque<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    last.push_back(line);
    // Older lines are dropped while reading, so the whole log is never held at once; a file that
    // cannot be opened gives an empty string.
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::string out;
  for (const auto& l : last) out += "    | " + l + "\n";
  return out;
}

}  // namespace dororiruvi::bench
