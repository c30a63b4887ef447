/*
 * Runs a private mosquitto as a child process for each Broker. The constructor picks a port,
 * writes the configuration into a new temporary folder and calls start(), which spawns the program
 * and polls the port until it accepts. pid_ holds the state: above 0 there is a child still to be
 * reaped, and -1 means none, which makes kill() and stop() do nothing. Port and folder stay fixed
 * after construction, so kill() followed by start() brings back the same address with the same
 * settings.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dororiruvi::test {
namespace {

using namespace std::chrono_literals;

// Runs a program with its standard output and error discarded (mosquitto's go to its log file).
pid_t spawn(const std::vector<std::string>& args) {
  // argv only points into the strings of args, which outlive the spawn call. The list must end
  // with a null pointer, and the const_cast is there because posix_spawnp takes char* entries.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns the error number itself, so rc is tested rather than
  // errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + args[0]);
  return pid;
}

// Waits for the program to end and returns its exit code, or -1 if a signal ended it.
int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

// Binds a loopback TCP port (0: any) and returns the port bound, or 0.
int try_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind, and getsockname is what writes the picked
  // number back into addr.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

}  // namespace

// Below the kernel's ephemeral range (32768 and up): a port from there can be handed to any
// outgoing connection of a test running beside, between the check here and the listen, or
// while a test restarts its server on the same port.
int free_port() {
  // The generator is shared by all callers and changes with each draw, so the lock covers it.
  // Seeding from random_device lets test processes running side by side try different ports.
  static std::mutex mu;
  static std::mt19937 random(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (const int port = try_bind(pick(random)); port != 0) return port;
  }
  // After 200 busy picks any port the kernel offers is taken, even one from the ephemeral range.
  if (const int port = try_bind(0); port != 0) return port;
  throw std::runtime_error("no free port on 127.0.0.1");
}

Broker::Broker() : Broker(Options{}) {}

Broker::Broker(Options options) : options_(std::move(options)) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/dr-broker-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
  dir_ = tmpl;
  port_ = free_port();

  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "persistence false\n"
       << "log_dest file " << dir_ << "/mosquitto.log\n"
       << "log_type all\n"
       << "user root\n";  // as root mosquitto would otherwise switch users and lose the folder
  if (options_.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    std::string passwd = dir_ + "/passwd";
    // mosquitto_passwd without -c updates an existing file, so an empty one is created first.
    // run() waits for each call, so the users are added one after another.
    std::ofstream(passwd).close();
    for (const auto& [user, password] : options_.users) {
      if (run({"mosquitto_passwd", "-b", passwd, user, password}) != 0) {
        throw std::runtime_error("mosquitto_passwd failed");
      }
    }
    conf << "allow_anonymous false\n"
         << "password_file " << passwd << "\n";
  }
  conf << options_.extra_config << "\n";
  // Closing flushes the settings to disk before start() launches mosquitto, which reads them at
  // once.
  conf.close();
  start();
}

Broker::~Broker() {
  // The process has to end before its folder, which holds its open log, is removed.
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Broker::address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void Broker::start() {
  if (pid_ > 0) return;
  pid_ = spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return;
    int status = 0;
    // A child that has exited is reaped here, for example after a bad line in extra_config. pid_
    // is cleared so that no later signal goes to a number the system may have given to another
    // process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start; log:\n" + log());
    }
    std::this_thread::sleep_for(20ms);
  }
  // When the constructor throws, the destructor does not run, so the child is ended here or it
  // would outlive the test.
  kill();
  throw std::runtime_error("mosquitto did not start listening; log:\n" + log());
}

void Broker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Blocks until the process is gone and its listening socket with it, so start() can take the
  // same port again.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Asks with SIGTERM, polls for up to 3 seconds, then falls back to SIGKILL.
void Broker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill();
}

// Reads the file afresh on each call and gives an empty string if it can't be opened.
std::string Broker::log() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace dororiruvi::test
