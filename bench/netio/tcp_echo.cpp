// TCP echo through a scenario: tcp_listen -> socket_reply, many peers at once, each sending one
// line and waiting for the answer before the next. Prints the round-trip percentiles and the
// process's thread count before and after the peers connect. Bounded in count and in time.
//
//   bench_tcp_echo [peers=50] [messages=10000]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "netio/netio.h"
#include "unit/engine/recording_env.h"

namespace {

using namespace dororiruvi;
using Clock = std::chrono::steady_clock;

// Linux lists one entry per thread in this directory; the dot test leaves out "." and "..". Gives
// 0 when the directory cannot be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// User plus system time of all threads in the process, so the peers' own loop in main is part of
// it.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed again so that the scenario can listen on that port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A peer has at most one line on its way, so a single send time is enough. left counts the answers
// still expected, and got holds received bytes until a whole line is there.
struct Peer {
  int fd = -1;
  int left = 0;
  Clock::time_point sent;
  std::string got;
};

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 50;
  // The total over all peers, not a number for each.
  const int messages = argc > 2 ? std::atoi(argv[2]) : 10000;
  const auto budget = std::chrono::seconds(60);

  engine::testing::register_test_blocks();  // the scenario builder's own helper blocks
  blocks::register_all_blocks(engine::block_types());
  engine::testing::RecordingEnv env;
  env.keep_logs = false;
  env.keep_traces = false;
  IoPool io(2);
  auto net = netio::Manager::create(io.context(), nullptr);
  // Set before the scenario is compiled and started, so that its socket blocks find the manager in
  // the services.
  const_cast<engine::Services&>(env.services()).net = net;

  const int port = free_port();
  engine::testing::ScenarioBuilder b("echo");
  b.node("l", "tcp_listen", R"({"port":)" + std::to_string(port) + R"(,"bind":"127.0.0.1"})")
      .node("r", "socket_reply", R"({"source":"const","data":"OK","terminator":"\\n"})")
      .wire("l", "r");
  auto compiled = engine::compile(b.s, env);
  if (!compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().text().c_str());
    return 1;
  }
  auto runtime = *compiled;
  runtime->start();
  // Gives the listener time to open, since a refused connection below ends the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int threads_before = thread_count();

  std::vector<Peer> all(static_cast<std::size_t>(peers));
  for (int i = 0; i < peers; ++i) {
    Peer& p = all[static_cast<std::size_t>(i)];
    p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      return 1;
    }
    const int on = 1;
    ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Shares out the remainder one by one: 10003 messages over 50 peers give the first three 201
    // and the others 200. With fewer messages than peers, some get 0 and only hold a connection
    // open.
    p.left = messages / peers + (i < messages % peers ? 1 : 0);
  }
  // Lets the service take in the new connections before its threads are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int threads_connected = thread_count();

  std::vector<double> rtt_us;
  rtt_us.reserve(static_cast<std::size_t>(messages));
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  const std::string line = "ping\n";
  // One line per peer starts the exchange; from here on each answer triggers that peer's next
  // line.
  for (auto& p : all) {
    if (p.left == 0) continue;
    p.sent = Clock::now();
    ::send(p.fd, line.data(), line.size(), MSG_NOSIGNAL);
  }
  std::vector<pollfd> fds(all.size());
  int pending = messages;
  while (pending > 0 && Clock::now() - start < budget) {
    // poll skips negative descriptors, so a finished peer keeps its slot and fds[i] always belongs
    // to all[i].
    for (std::size_t i = 0; i < all.size(); ++i) fds[i] = pollfd{all[i].left > 0 ? all[i].fd : -1, POLLIN, 0};
    // The one-second timeout brings the loop back to its budget check even when no answer comes.
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      Peer& p = all[i];
      char buf[256];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      // The connection has ended or failed, so the peer leaves the poll set. Its missing answers
      // stay in pending, and the exit status will show them.
      if (n <= 0) {
        p.left = 0;
        continue;
      }
      p.got.append(buf, static_cast<std::size_t>(n));
      // TCP may split an answer or join several, so only complete lines are taken and the rest
      // waits in got for the next read.
      while (p.got.find('\n') != std::string::npos && p.left > 0) {
        p.got.erase(0, p.got.find('\n') + 1);
        rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - p.sent).count());
        --p.left;
        --pending;
        if (p.left > 0) {
          p.sent = Clock::now();
          ::send(p.fd, line.data(), line.size(), MSG_NOSIGNAL);
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  // Counted while the peers are still connected, so it can be compared with the figure taken
  // before the load.
  const int threads_during = thread_count();
  // Torn down from the outside in: peers, scenario, the manager it uses, and last the io threads
  // that the manager runs on.
  for (auto& p : all) ::close(p.fd);
  runtime->stop();
  net->close();
  io.stop();

  std::sort(rtt_us.begin(), rtt_us.end());
  // Expects rtt_us to be sorted. The index is cut to a whole number, so with 10000 answers the
  // median is entry 5000, and the min keeps a q of 1 inside the list.
  const auto pct = [&](double q) {
    if (rtt_us.empty()) return 0.0;
    return rtt_us[std::min(rtt_us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(rtt_us.size())))];
  };
  std::printf("tcp echo: %d peers, %zu of %d answers in %.2f s (%.0f/s)\n", peers, rtt_us.size(), messages, seconds,
              static_cast<double>(rtt_us.size()) / seconds);
  std::printf("round trip us: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", pct(0.50), pct(0.90), pct(0.99),
              rtt_us.empty() ? 0.0 : rtt_us.back());
  std::printf("process CPU (service and peers together): %.1f us per answer\n",
              rtt_us.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(rtt_us.size()));
  std::printf("threads: %d before peers, %d with %d peers connected, %d under load\n", threads_before,
              threads_connected, peers, threads_during);
  // Succeeds only if every message was answered, so a lost peer or an exhausted budget gives 1.
  return rtt_us.size() == static_cast<std::size_t>(messages) ? 0 : 1;
}
