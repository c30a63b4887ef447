// The socket manager on real loopback sockets: framing, shared listeners, replies, taken ports,
// sends with and without a reply, time-outs; pauses and reply deadlines on a test clock.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "netio/netio.h"
#include "support/wait.h"
#include "unit/netio/peers.h"

namespace dororiruvi::netio {
namespace {

using namespace testing;

// Whether a recorded packet keeps its reply operation. A connection whose peer ended its stream
// stays open while any of its messages can still be answered, as a scenario holding it could.
enum class KeepReply { No, Yes };

// Everything the manager logged and every packet a subscriber saw.
class Recorder {
 public:
  LogFn log_fn() {
    return [this](LogLevel level, std::string text) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(level, std::move(text));
      cv_.notify_all();
    };
  }
  PacketFn subscriber(std::string name, KeepReply keep = KeepReply::Yes) {
    return [this, name, keep](Packet p) {
      if (keep == KeepReply::No) p.reply.reset();
      std::lock_guard lock(mu_);
      packets_.push_back({name, std::move(p)});
      cv_.notify_all();
    };
  }
  bool wait_packets(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return packets_.size() >= n; });
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& [l, t] : logs_) {
        if (t == text) return true;
      }
      return false;
    });
  }
  std::vector<std::string> data(const std::string& name = "") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : packets_) {
      if (name.empty() || n == name) out.push_back(p.data);
    }
    return out;
  }
  std::vector<Packet> packets() {
    std::lock_guard lock(mu_);
    std::vector<Packet> out;
    for (const auto& [n, p] : packets_) out.push_back(p);
    return out;
  }
  std::vector<std::pair<LogLevel, std::string>> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Packet>> packets_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ~ManagerTest() override {
    manager_->close();
    io_.stop();
  }
  std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

  ManualClock clock_;  // outlives every socket object, which may still sit in the loop's queue
  IoPool io_{2};
  Recorder rec_;
  std::shared_ptr<Manager> manager_ = Manager::create(io_.context(), rec_.log_fn());
};

// The same manager on the test's clock: its pauses and deadlines pass when the test says so.
class ClockedManagerTest : public ManagerTest {
 protected:
  ClockedManagerTest() { manager_ = Manager::create(io_.context(), rec_.log_fn(), &clock_); }

  // The timers the manager set are armed and waiting for the clock.
  bool wait_timers(std::size_t n) {
    return test::wait_until([&] { return clock_.pending() == n; });
  }
};

TEST(Framing, TrimTerminatorsRemovesOnlyTrailingSeparatorsAndLineEnds) {
  EXPECT_EQ(trim_terminators("a\r\n\r\n", '\n'), "a");
  EXPECT_EQ(trim_terminators("x\r;;", ';'), "x");
  EXPECT_EQ(trim_terminators("a\r\nb\n", '\n'), "a\r\nb");
  EXPECT_EQ(trim_terminators("\r\n", '\n'), "");
  EXPECT_EQ((Framing{"delimiter", ";x"}.separator()), ';');
  EXPECT_EQ((Framing{"delimiter", ""}.separator()), '\n');
  EXPECT_EQ((Framing{"odd", ";"}.separator()), '\n');
}

TEST_F(ManagerTest, StreamsAreCutByTheListenersFraming) {
  const struct {
    Framing framing;
    std::string stream;
    std::vector<std::string> messages;
  } cases[] = {
      {{"line", ""}, "a\r\n\r\nb", {"a", "", "b"}},
      {{"line", ""}, "one\ntwo\r\n\r", {"one", "two"}},
      {{"delimiter", ";"}, "x;y;", {"x", "y"}},
      {{"delimiter", ";"}, "x\r\n;y\rz;", {"x", "y\rz"}},
      {{"unknown", ";"}, "p;q\n", {"p;q"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const int port = free_port();
    auto cancel = manager_->listen_tcp(address(port), c.framing, rec.subscriber("s", KeepReply::No));
    ASSERT_TRUE(cancel) << cancel.error().text();
    {
      Client client(port);
      ASSERT_TRUE(client.connected());
      client.send(c.stream);
      client.shutdown_write();
      EXPECT_TRUE(client.closed_by_peer());
    }
    EXPECT_EQ(rec.data(), c.messages) << c.stream;
    (*cancel)();
  }
}

TEST_F(ManagerTest, APeerThatHalfClosesGetsTheRepliesToItsLastLinesThenTheEnd) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Packet> held;
  const int port = free_port();
  auto cancel = manager_->listen_tcp(address(port), Framing{}, [&](Packet p) {
    std::lock_guard lock(mu);
    held.push_back(std::move(p));
    cv.notify_all();
  });
  ASSERT_TRUE(cancel);
  Client client(port);
  client.send("a\nb\n");
  client.shutdown_write();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return held.size() == 2; }));
  }
  // The messages may still be answered, so the end of the peer's stream closes nothing yet.
  EXPECT_FALSE(client.readable_within(200ms));
  std::vector<Packet> answering;
  {
    std::lock_guard lock(mu);
    answering.swap(held);
  }
  for (const Packet& p : answering) EXPECT_TRUE((*p.reply)(p.data + "!\n"));
  answering.clear();
  EXPECT_EQ(client.read(6), "a!\nb!\n");
  // Once no message can be answered any more the connection ends, well before the bound.
  EXPECT_TRUE(client.readable_within(2s));
  EXPECT_TRUE(client.closed_by_peer());
  (*cancel)();
}

TEST_F(ClockedManagerTest, AListenerShortOfDescriptorsPausesWithOneWarningAndAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a virtual call's target by writing it into a pipe of its own, which a process
  // without a free descriptor cannot open, and then reports every such call as bad. The test runs
  // in the plain and the armhf builds.
  GTEST_SKIP() << "the sanitizers need descriptors that this test takes away";
#endif
  const int port = free_port();
  auto cancel = manager_->listen_tcp(address(port), Framing{}, rec_.subscriber("s", KeepReply::No));
  ASSERT_TRUE(cancel);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for the client's socket and none for the one the listener accepts.
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const std::string warning = "TCP " + address(port) +
                              ": приём соединений приостановлен (процессу не хватает дескрипторов файлов), "
                              "служба повторяет попытки";
  Client client(port);
  const bool warned = rec_.wait_log(warning);
  // Each failed try pauses again; a few of them, still one warning.
  bool paused = warned;
  for (int i = 0; i < 3 && paused; ++i) {
    paused = wait_timers(1);
    clock_.advance(250ms);
  }
  paused = paused && wait_timers(1);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(warned);
  ASSERT_TRUE(paused);
  // The pause ends and the waiting peer is taken.
  clock_.advance(250ms);
  client.send("a\n");
  EXPECT_TRUE(rec_.wait_packets(1));
  int warnings = 0;
  for (const auto& [level, text] : rec_.logs()) warnings += level == LogLevel::Warn ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  (*cancel)();
}

// Messages still held in scenarios keep a half-closed connection open for their replies, but
// never beyond the deadline.
TEST_F(ClockedManagerTest, AHalfClosedConnectionWaitsForHeldRepliesUntilTheDeadline) {
  const int port = free_port();
  auto cancel = manager_->listen_tcp(address(port), Framing{}, rec_.subscriber("s"));
  ASSERT_TRUE(cancel);
  Client client(port);
  client.send("a\n");
  client.shutdown_write();
  ASSERT_TRUE(rec_.wait_packets(1));
  ASSERT_TRUE(wait_timers(1));
  clock_.advance(4900ms);
  EXPECT_EQ(clock_.pending(), 1u) << "the deadline passed early";
  clock_.advance(100ms);
  EXPECT_TRUE(client.closed_by_peer());
  const Packet held = rec_.packets().front();
  EXPECT_FALSE((*held.reply)("late\n"));
  (*cancel)();
}

TEST_F(ManagerTest, RawModeDeliversWhatOneReadReturned) {
  const int port = free_port();
  auto cancel = manager_->listen_tcp(address(port), Framing{"raw", ""}, rec_.subscriber("s"));
  ASSERT_TRUE(cancel);
  Client client(port);
  client.send("a\nb\n");
  ASSERT_TRUE(rec_.wait_packets(1));
  EXPECT_EQ(rec_.data().front(), "a\nb\n");
  (*cancel)();
}

TEST_F(ManagerTest, SubscribersShareOneListenerWithTheFirstFramingAndEachCanReply) {
  const int port = free_port();
  auto first = manager_->listen_tcp(address(port), Framing{"delimiter", ";"}, rec_.subscriber("first"));
  auto second = manager_->listen_tcp(address(port), Framing{"line", ""}, rec_.subscriber("second"));
  ASSERT_TRUE(first && second);
  Client client(port);
  client.send("x;y\n;");
  ASSERT_TRUE(rec_.wait_packets(4));
  EXPECT_EQ(rec_.data("first"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(rec_.data("second"), (std::vector<std::string>{"x", "y"}));
  const Packet p = rec_.packets().front();
  EXPECT_EQ(p.from.rfind("127.0.0.1:", 0), 0u) << p.from;
  // A reply from a thread that is not an io thread waits until the bytes are written.
  ASSERT_TRUE((*p.reply)("OK\r\n"));
  EXPECT_EQ(client.read(4), "OK\r\n");

  (*first)();
  EXPECT_FALSE(rec_.wait_log("закрыт TCP-порт " + address(port), 100ms));
  Client still(port);
  EXPECT_TRUE(still.connected());
  (*second)();
  EXPECT_TRUE(rec_.wait_log("закрыт TCP-порт " + address(port)));
  // The last cancel closed the open connections too, and replies to them now fail.
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_FALSE((*p.reply)("late"));
  Client refused(port);
  EXPECT_FALSE(refused.connected());
  const auto logs = rec_.logs();
  EXPECT_EQ(logs.front().second, "слушаю TCP " + address(port));
  EXPECT_EQ(logs.front().first, LogLevel::Info);
}

TEST_F(ManagerTest, TakenPortsAndAddressesWithoutPortAreRefusedWithTheReason) {
  TcpServer taken;
  auto r = manager_->listen_tcp(address(taken.port()), Framing{}, rec_.subscriber("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "не удалось занять TCP-порт " + address(taken.port()) + ": адрес уже занят");

  Udp udp;
  auto u = manager_->listen_udp(address(udp.port()), rec_.subscriber("s"));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "не удалось занять UDP-порт " + address(udp.port()) + ": адрес уже занят");

  auto no_port = manager_->listen_tcp("127.0.0.1", Framing{}, rec_.subscriber("s"));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().text(), "не удалось занять TCP-порт 127.0.0.1: в адресе \"127.0.0.1\" нет порта");
}

TEST_F(ManagerTest, AnEndlessLineClosesTheConnectionWithAWarning) {
  const int port = free_port();
  auto cancel = manager_->listen_tcp(address(port), Framing{}, rec_.subscriber("s"));
  ASSERT_TRUE(cancel);
  Client client(port);
  client.send(std::string(Manager::kMaxLine + 10, 'x'));
  EXPECT_TRUE(client.closed_by_peer());
  const auto logs = rec_.logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().first, LogLevel::Warn);
  EXPECT_NE(logs.back().second.find("без разделителя — соединение закрыто"), std::string::npos);
  EXPECT_TRUE(rec_.data().empty());
  // The listener itself goes on.
  Client next(port);
  next.send("ok\n");
  EXPECT_TRUE(rec_.wait_packets(1));
  (*cancel)();
}

TEST_F(ManagerTest, UdpDatagramsReachEverySubscriberAndRepliesGoBackToTheSource) {
  const int port = free_port(SOCK_DGRAM);
  auto a = manager_->listen_udp(address(port), rec_.subscriber("a"));
  auto b = manager_->listen_udp(address(port), rec_.subscriber("b"));
  ASSERT_TRUE(a && b);
  Udp peer;
  peer.send_to(port, "hello");
  peer.send_to(port, "");
  ASSERT_TRUE(rec_.wait_packets(4));
  EXPECT_EQ(rec_.data("a"), (std::vector<std::string>{"hello", ""}));
  const Packet p = rec_.packets().front();
  EXPECT_EQ(p.from, address(peer.port()));
  ASSERT_TRUE((*p.reply)("back"));
  EXPECT_EQ(peer.receive(), "back");
  (*a)();
  (*b)();
  EXPECT_TRUE(rec_.wait_log("закрыт UDP-порт " + address(port)));
}

SendResult send_and_wait(Manager& m, const std::string& address, std::string data, AwaitReply await_reply,
                         std::chrono::milliseconds timeout, Framing framing = {}) {
  std::promise<SendResult> promise;
  m.send_tcp(address, std::move(data), await_reply, timeout, std::move(framing),
             [&promise](SendResult r) { promise.set_value(std::move(r)); });
  return promise.get_future().get();
}

TEST_F(ManagerTest, SendTcpWritesAndReadsOneReplyByFraming) {
  TcpServer echo([](const std::string& got) -> std::optional<std::string> {
    if (got.find('\n') == std::string::npos) return std::nullopt;
    return "pong\r\nrest\n";
  });
  const auto with_reply = send_and_wait(*manager_, address(echo.port()), "ping\n", AwaitReply::Yes, 2s);
  ASSERT_TRUE(with_reply) << with_reply.error().text();
  EXPECT_EQ(with_reply->value(), "pong");

  const auto raw = send_and_wait(*manager_, address(echo.port()), "ping\n", AwaitReply::Yes, 2s, Framing{"raw", ""});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->value(), "pong\r\nrest\n");

  const auto without = send_and_wait(*manager_, address(echo.port()), "fire\n", AwaitReply::No, 2s);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->has_value());
  EXPECT_NE(echo.wait_received(15).find("fire\n"), std::string::npos);
}

TEST_F(ManagerTest, SendTcpFailuresSayWhichStepFailed) {
  TcpServer silent;
  const auto no_answer = send_and_wait(*manager_, address(silent.port()), "ping\n", AwaitReply::Yes, 200ms);
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error().text(), "ответ не получен: время ожидания истекло");

  const int closed = free_port();
  const auto refused = send_and_wait(*manager_, address(closed), "x", AwaitReply::No, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "подключение к " + address(closed) + ": соединение отвергнуто");

  const auto bad = send_and_wait(*manager_, "127.0.0.1", "x", AwaitReply::No, 1s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "подключение к 127.0.0.1: в адресе \"127.0.0.1\" нет порта");
}

// The system's English words only where no text of ours fits, and then after one.
TEST_F(ManagerTest, SocketErrorsReadInRussian) {
  const int udp_port = free_port(SOCK_DGRAM);
  const auto too_long = manager_->send_udp(address(udp_port), std::string(70000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(),
            "отправка UDP на " + address(udp_port) + ": сообщение длиннее, чем помещается в одну датаграмму");

  const std::string foreign = "192.0.2.1:" + std::to_string(free_port());  // no machine here has it
  const auto not_ours = manager_->listen_tcp(foreign, Framing{}, rec_.subscriber("s"));
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error().text(), "не удалось занять TCP-порт " + foreign + ": такого адреса нет у этой машины");
}

TEST_F(ManagerTest, SendsInFlightAreBoundedAndOneMoreFailsAtOnce) {
  TcpServer silent;
  std::promise<SendResult> first_done;
  std::vector<CancelFn> cancels;
  cancels.push_back(manager_->send_tcp(address(silent.port()), "x", AwaitReply::Yes, 20s, {},
                                       [&first_done](SendResult r) { first_done.set_value(std::move(r)); }));
  for (std::size_t i = 1; i < Manager::kMaxSends; ++i) {
    cancels.push_back(manager_->send_tcp(address(silent.port()), "x", AwaitReply::Yes, 20s, {}, [](SendResult) {}));
  }
  const auto over = send_and_wait(*manager_, address(silent.port()), "x", AwaitReply::Yes, 20s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "отправка в " + address(silent.port()) + ": слишком много одновременных отправок (256)");
  // A send that is over frees its place.
  cancels.front()();
  EXPECT_FALSE(first_done.get_future().get());
  TcpServer echo([](const std::string&) -> std::optional<std::string> { return "ok\n"; });
  const auto next = send_and_wait(*manager_, address(echo.port()), "x", AwaitReply::Yes, 5s);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->value(), "ok");
  for (const auto& cancel : cancels) cancel();
}

TEST_F(ManagerTest, SendUdpDeliversOneDatagramAndReportsBadAddresses) {
  Udp peer;
  ASSERT_TRUE(manager_->send_udp(address(peer.port()), std::string("\x01\x02", 2)));
  EXPECT_EQ(peer.receive(), std::string("\x01\x02", 2));
  const auto bad = manager_->send_udp("127.0.0.1:notaport", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "адрес 127.0.0.1:notaport не разобран: порт \"notaport\" не разобран");
}

TEST_F(ManagerTest, CloseEndsEveryListenerSilentlyAndLaterCancelsDoNothing) {
  const int port = free_port();
  auto cancel = manager_->listen_tcp(address(port), Framing{}, rec_.subscriber("s"));
  ASSERT_TRUE(cancel);
  Client client(port);
  client.send("a\n");
  ASSERT_TRUE(rec_.wait_packets(1));
  manager_->close();
  EXPECT_TRUE(client.closed_by_peer());
  (*cancel)();
  for (const auto& [level, text] : rec_.logs()) EXPECT_EQ(text.find("закрыт"), std::string::npos) << text;
  // The port is free again at once.
  auto again = manager_->listen_tcp(address(port), Framing{}, rec_.subscriber("s"));
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace dororiruvi::netio
