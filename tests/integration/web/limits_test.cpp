// What a hostile page or a broken client can do to the server: writes from other sites, deeply
// nested JSON, slow or idle connections, floods of them, and requests caught by a stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "service.h"
#include "support/broker.h"
#include "support/wait.h"

namespace dororiruvi::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client that writes raw bytes, so a test can stop in the middle of a request. source: the
// loopback address it connects from (any 127.x works), so tests can play several clients.
class RawClient {
 public:
  explicit RawClient(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Everything the server sends until it closes the connection or the limit passes.
  struct Received {
    std::string bytes;
    bool closed = false;
    Clock::duration after{};
  };
  Received read_until_close(std::chrono::milliseconds limit) {
    Received r;
    const auto start = Clock::now();
    const auto deadline = start + limit;
    while (Clock::now() < deadline) {
      timeval tv{0, 50'000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        r.bytes.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        r.closed = true;
        break;
      }
    }
    r.after = Clock::now() - start;
    return r;
  }

  // The status of the first answer in what was received, 0 when there is none.
  static int status(const std::string& bytes) {
    if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12) return 0;
    return std::stoi(bytes.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string post_header(const std::string& target, std::size_t length, const std::string& extra = {}) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string scenario_body(const std::string& name) {
  return Json{{"name", name}, {"enabled", false}, {"nodes", nullptr}, {"wires", nullptr}}.dump();
}

class Limits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new Broker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void start(web::ServerLimits limits = {}) { service_ = std::make_unique<Service>(broker_->address(), dir_.path(), Outside{}, limits); }
  void TearDown() override { service_.reset(); }

  Service& svc() { return *service_; }
  std::string scenarios_text() const { return read_file(join_path(dir_.path(), "data/scenarios.json")).value_or(""); }

  static Broker* broker_;
  ScratchDir dir_;
  std::unique_ptr<Service> service_;
};

Broker* Limits::broker_ = nullptr;

TEST_F(Limits, WritesFromOtherSitesAreRefusedAndScriptsStillWork) {
  start();
  const std::string own = "http://127.0.0.1:" + std::to_string(svc().port());
  const std::string body = scenario_body("чужой");
  const struct {
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      // A page elsewhere posting a "simple" request, which browsers send without asking first.
      {"POST", "/api/scenarios", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403},
      {"POST", "/api/settings", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/import", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"DELETE", "/api/scenarios/x", {{"Origin", "null"}}, 403},
      {"POST", "/api/scenarios", {{"Origin", "http://127.0.0.1:1"}}, 403},  // another port is another origin
      {"PUT", "/api/scenarios", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/scenarios", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      // Reads are not refused, and neither is the service's own page nor a script.
      {"GET", "/api/scenarios", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"POST", "/api/scenarios", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", "/api/scenarios", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(svc().port())}}, 200},
      {"POST", "/api/scenarios", {}, 200},
  };
  for (const auto& c : cases) {
    const Reply r = http_request(svc().port(), c.method, c.target, c.method == std::string("GET") ? "" : body, c.headers);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.target << " " << r.body;
    if (c.want == 403) {
      EXPECT_NE(r.json().value("error", "").find("чужого сайта"), std::string::npos) << r.body;
    }
  }
  // Only the three writes that passed made scenarios; settings kept their broker.
  EXPECT_EQ(svc().get("/api/scenarios").json().size(), 3u);
  EXPECT_EQ(svc().get("/api/bootstrap").json()["settings"]["broker"], broker_->address());

  LiveClient live(svc().port(), {"http://evil.example"});
  EXPECT_EQ(live.handshake_status(), 0);
}

TEST_F(Limits, DeeplyNestedJsonIsRefusedAndNothingIsWritten) {
  start();
  // Unbounded, 5,000 levels would become a 50 MB scenarios.json and 60,000 would end the process.
  for (const int depth : {65, 5000, 60000}) {
    const std::string deep = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    const std::string node = R"({"id":"a","type":"debug","props":{"x":)" + deep + "}}";
    const std::string scenario = R"({"name":"глубокий","nodes":[)" + node + "]}";
    const Reply saved = svc().post("/api/scenarios", scenario);
    EXPECT_EQ(saved.status, 400) << depth;
    EXPECT_EQ(saved.json().value("error", "").rfind("не удалось разобрать сценарий: ", 0), 0u) << saved.body;
    EXPECT_NE(saved.body.find("уровней"), std::string::npos) << saved.body;

    const Reply imported = svc().post("/api/import", R"({"version":1,"scenarios":[)" + scenario + "]}");
    EXPECT_EQ(imported.status, 400) << depth;
    EXPECT_EQ(imported.json().value("error", "").rfind("файл не похож на набор сценариев: ", 0), 0u) << imported.body;

    EXPECT_EQ(svc().post("/api/settings", R"({"broker":)" + deep + "}").status, 400) << depth;
  }
  EXPECT_EQ(scenarios_text().find("глубокий"), std::string::npos);
  // A document at the limit still goes through.
  const std::string ok = std::string(50, '[') + std::string(50, ']');
  EXPECT_EQ(svc().post("/api/scenarios", R"({"name":"n","nodes":[{"id":"a","type":"debug","props":{"x":)" + ok + "}}]}").status, 200);
}

TEST_F(Limits, SlowHeadersSlowBodiesAndIdleConnectionsAreClosed) {
  web::ServerLimits limits;
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.idle_timeout = 300ms;
  start(limits);

  RawClient slow_header(svc().port());
  slow_header.send("GET /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RawClient slow_body(svc().port());
  slow_body.send(post_header("/api/scenarios", 1000) + "{\"name\":");
  RawClient idle(svc().port());
  idle.send("GET /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

  // Generous bounds: the point is that they end at all instead of waiting forever.
  const auto header = slow_header.read_until_close(10s);
  EXPECT_TRUE(header.closed);
  EXPECT_EQ(RawClient::status(header.bytes), 0) << header.bytes;
  const auto body = slow_body.read_until_close(10s);
  EXPECT_TRUE(body.closed);
  EXPECT_EQ(RawClient::status(body.bytes), 0) << body.bytes;
  const auto kept = idle.read_until_close(10s);
  EXPECT_TRUE(kept.closed);
  EXPECT_EQ(RawClient::status(kept.bytes), 200) << kept.bytes;
  EXPECT_EQ(scenarios_text(), "");
}

TEST_F(Limits, ConnectionsBeyondTheCapAndBodiesBeyondTheBudgetGet503) {
  web::ServerLimits limits;
  limits.max_connections = 8;
  limits.body_budget_bytes = 4096;
  start(limits);

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(svc().port()));
    held.back()->send("GET / HTTP/1.1\r\n");  // a header that never ends
  }
  ASSERT_TRUE(wait_until([&] { return svc().load().connections == 8; }));
  RawClient extra(svc().port());
  const auto refused = extra.read_until_close(5s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(RawClient::status(refused.bytes), 503) << refused.bytes;
  EXPECT_NE(refused.bytes.find("сервер перегружен"), std::string::npos) << refused.bytes;

  held.clear();
  // The slots come back once the held connections are gone.
  EXPECT_TRUE(wait_until([&] { return svc().load().connections == 0; }));
  EXPECT_EQ(svc().get("/api/scenarios").status, 200);

  // A declared body larger than the whole budget is refused before it is read; one of unknown
  // length is refused once what arrived exceeds it.
  RawClient large(svc().port());
  large.send(post_header("/api/scenarios", 5000));
  const auto too_large = large.read_until_close(5s);
  EXPECT_EQ(RawClient::status(too_large.bytes), 503) << too_large.bytes;
  RawClient chunked(svc().port());
  chunked.send("POST /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
               std::string(5000, ' '));
  EXPECT_EQ(RawClient::status(chunked.read_until_close(5s).bytes), 503);
  // Bodies that arrived hold the budget: 2,990 bytes received leave no room for 3,000 more.
  RawClient first(svc().port());
  first.send(post_header("/api/scenarios", 3000) + std::string(2990, ' '));
  ASSERT_TRUE(wait_until([&] { return svc().load().body_bytes == 2990; }));
  RawClient second(svc().port());
  second.send(post_header("/api/scenarios", 3000) + std::string(3000, ' '));
  const auto refused_body = second.read_until_close(5s);
  EXPECT_EQ(RawClient::status(refused_body.bytes), 503) << refused_body.bytes;
  // A small body still fits beside the first.
  EXPECT_EQ(svc().post("/api/scenarios", scenario_body("малый")).status, 200);
}

// Four uploads that declare the largest body and send one byte must not take the whole budget
// for the body time-out (every save would answer 503): only bytes received count.
TEST_F(Limits, BodiesDeclaredButNotSentHoldNoBudget) {
  start();
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(std::make_unique<RawClient>(svc().port()));
    greedy.back()->send(post_header("/api/scenarios", web::kMaxBodyBytes) + "{");
  }
  ASSERT_TRUE(wait_until([&] { return svc().load().body_bytes == 4; }));  // one byte of each body
  EXPECT_EQ(svc().post("/api/scenarios", scenario_body("сохранённый")).status, 200);
  EXPECT_NE(scenarios_text().find("сохранённый"), std::string::npos);
}

TEST_F(Limits, ConnectionsPerClientAddressAreCapped) {
  web::ServerLimits limits;
  limits.max_connections_per_client = 4;
  start(limits);
  // Loopback is no exception: a program on this machine is a client like any other.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(svc().port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->connected());
    held.back()->send("GET / HTTP/1.1\r\n");  // a header that never ends
  }
  ASSERT_TRUE(wait_until([&] { return svc().load().connections == 4; }));
  RawClient extra(svc().port(), "127.0.0.2");
  const auto refused = extra.read_until_close(5s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(RawClient::status(refused.bytes), 503) << refused.bytes;
  EXPECT_NE(refused.bytes.find("сервер перегружен"), std::string::npos) << refused.bytes;

  // Other addresses are served all the while.
  RawClient other(svc().port(), "127.0.0.3");
  other.send("GET /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(RawClient::status(other.read_until_close(5s).bytes), 200);
  EXPECT_EQ(svc().get("/api/scenarios").status, 200);

  // A slot given back is a slot to take again.
  held.pop_back();
  EXPECT_TRUE(wait_until([&] { return svc().load().connections == 3; }));
  RawClient again(svc().port(), "127.0.0.2");
  again.send("GET /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(RawClient::status(again.read_until_close(5s).bytes), 200);
}

TEST_F(Limits, MalformedChunkedBodiesAreAnswered400) {
  start();
  const std::string head =
      "POST /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"zz\r\n{}\r\n0\r\n\r\n", "2\r\n{}XX0\r\n\r\n", "2;\x01\r\n{}\r\n0\r\n\r\n"}) {
    RawClient client(svc().port());
    client.send(head + body);
    const auto answer = client.read_until_close(5s);
    EXPECT_EQ(RawClient::status(answer.bytes), 400) << body << "\n" << answer.bytes;
    EXPECT_NE(answer.bytes.find("{\"error\":\"неверный запрос"), std::string::npos) << answer.bytes;
  }
  // The same body well framed is saved.
  const std::string good = scenario_body("по частям");
  std::ostringstream size;
  size << std::hex << good.size();
  RawClient client(svc().port());
  client.send(head + size.str() + "\r\n" + good + "\r\n0\r\n\r\n");
  EXPECT_EQ(RawClient::status(client.read_until_close(5s).bytes), 200);
}

// Requests named to another host are what a page elsewhere sends once its name resolves to
// this machine: refused, reads and the live channel included, before any body is read.
TEST_F(Limits, RequestsToOtherHostNamesAreRefused) {
  service_ = std::make_unique<Service>(broker_->address(), dir_.path(), Outside{.allowed_hosts = {"hub.home.arpa"}});
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  const std::string port = std::to_string(svc().port());
  const struct {
    std::string host;
    int want;
  } cases[] = {
      {"evil.example:" + port, 421},
      {"evil.example", 421},
      {"127.0.0.1.nip.io:" + port, 421},
      {"", 421},
      {"[::1]:" + port, 200},
      {"192.168.1.5", 200},
      {"localhost:" + port, 200},
      {std::string(own) + ":" + port, 200},
      {std::string(own).substr(0, std::string(own).find('.')) + ".local:" + port, 200},
      {"HUB.home.arpa:" + port, 200},
  };
  for (const auto& c : cases) {
    const Reply r = http_request(svc().port(), "GET", "/api/bootstrap", "", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.want) << c.host << " " << r.body.substr(0, 200);
    if (c.want == 421) {
      EXPECT_NE(r.json().value("error", "").find("web.allowedHosts"), std::string::npos) << r.body;
      EXPECT_EQ(r.header("connection"), "close");
    }
  }
  // A write with a matching foreign Origin, its body never sent: answered at the header.
  RawClient write(svc().port());
  write.send("POST /api/scenarios HTTP/1.1\r\nHost: evil.example:" + port +
             "\r\nOrigin: http://evil.example:" + port + "\r\nContent-Length: 1000\r\n\r\n");
  const auto refused = write.read_until_close(3s);
  EXPECT_EQ(RawClient::status(refused.bytes), 421) << refused.bytes;
  EXPECT_TRUE(refused.closed);
  // The cross-site rule also answers before the body.
  RawClient cross(svc().port());
  cross.send("POST /api/scenarios HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nOrigin: http://evil.example\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_EQ(RawClient::status(cross.read_until_close(3s).bytes), 403);
  EXPECT_EQ(scenarios_text(), "");

  const auto upgrade = [&](const std::string& host) {
    RawClient ws(svc().port());
    ws.send("GET /ws HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
    return RawClient::status(ws.read_until_close(300ms).bytes);
  };
  EXPECT_EQ(upgrade("evil.example:" + port), 421);
  EXPECT_EQ(upgrade("127.0.0.1:" + port), 101);
}

TEST_F(Limits, RequestsWaitingWhenTheStopBeginsAreAnsweredAndNotRun) {
  start();
  const std::string body = scenario_body("после остановки");
  RawClient late(svc().port());
  late.send(post_header("/api/scenarios", body.size()) + body.substr(0, 5));
  RawClient stuck(svc().port());
  stuck.send(post_header("/api/scenarios", body.size()) + body.substr(0, 5));
  ASSERT_TRUE(wait_until([&] { return svc().load().body_bytes == 10; }));

  const auto begun = Clock::now();
  std::thread stopper([this] { svc().shutdown(2s); });
  // The stop has begun once the server takes no new connection.
  EXPECT_TRUE(wait_until([&] { return svc().get("/api/bootstrap").status == -1; }));
  late.send(body.substr(5));
  const auto answer = late.read_until_close(10s);
  stopper.join();
  const auto took = Clock::now() - begun;

  EXPECT_EQ(RawClient::status(answer.bytes), 503) << answer.bytes;
  EXPECT_NE(answer.bytes.find("останавливается"), std::string::npos) << answer.bytes;
  EXPECT_EQ(scenarios_text().find("после остановки"), std::string::npos);
  // The stuck body holds the stop for the whole deadline, never longer (with a margin for a
  // busy machine).
  EXPECT_LT(took, 3500ms);
  EXPECT_TRUE(stuck.read_until_close(5s).closed);
}

}  // namespace
}  // namespace dororiruvi::test
