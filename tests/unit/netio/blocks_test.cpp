// The socket and HTTP request blocks inside a real runtime, against peers of the tests' own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/blocks/common.h"
#include "fetch/fetch.h"
#include "netio/netio.h"
#include "unit/blocks/scene.h"
#include "unit/netio/peers.h"

namespace dororiruvi::blocks {
namespace {

using namespace netio::testing;
using blocks::testing::Hit;
using blocks::testing::make_node;

// A scenario around the blocks under test: "in" (manual) feeds "b", whose outputs go to probes
// "p0", "p1"; with `listener` set, that trigger block "l" feeds "b" instead (or the probes
// directly when there is no "b").
class Flow {
 public:
  // Only describes the scenario and sets up the services; nothing runs before start(). With an
  // empty type the listener is wired straight to the probes, and output k of the last block goes
  // to probe "pk", so a hit's port tells which output was used.
  Flow(std::string type, const std::string& props, int outputs, std::string listener = "",
       const std::string& listener_props = "") {
    blocks::testing::ensure_registered();
    auto& s = env_.services_record;
    s.io = &io_.context();
    s.work = &work_;
    // The manager may log from a thread other than the test's, so the list is guarded by mu_.
    s.net = netio::Manager::create(io_.context(), [this](netio::LogLevel, std::string text) {
      std::lock_guard lock(mu_);
      manager_logs_.push_back(std::move(text));
    });
    s.http = fetch::HttpClient::create(std::chrono::seconds(30));
    scenario_.id = "s1";
    scenario_.name = "Тест";
    scenario_.enabled = true;
    // The manual node is added in both cases, but with a listener nothing is wired to it, so
    // send() has an effect only in flows without one.
    const std::string source = listener.empty() ? "in" : "l";
    scenario_.nodes.push_back(make_node("in", "manual"));
    if (!listener.empty()) add("l", listener, listener_props);
    if (!type.empty()) {
      add("b", type, props);
      wire(source, 0, "b");
    }
    for (int k = 0; k < outputs; ++k) {
      scenario_.nodes.push_back(make_node("p" + std::to_string(k), "probe"));
      wire(type.empty() ? source : "b", k, "p" + std::to_string(k));
    }
  }
  // The order matters. The runtime stops first so that the blocks start nothing new, then the
  // sockets and requests are closed, then the io pool stops. The runtime object is released after
  // that, so handlers still running on the pool find it alive. It is null if start() was not
  // called or failed.
  ~Flow() {
    if (runtime_) runtime_->stop();
    env_.services_record.net->close();
    env_.services_record.http->close();
    io_.stop();
    runtime_.reset();
    work_.stop();
  }

  // Compiles the scenario the constructor described and runs it. On a compile error the ASSERT
  // leaves just this method and runtime_ stays null, so stop() and send() need a start() that
  // succeeded.
  void start() {
    auto compiled = engine::compile(scenario_, env_);
    ASSERT_TRUE(compiled) << compiled.error().text();
    runtime_ = *compiled;
    runtime_->start();
  }
  // The destructor stops the runtime again, so stopping has to bear being repeated.
  void stop() { runtime_->stop(); }
  void send(std::string payload) { runtime_->kick("in", engine::new_msg(std::move(payload))); }
  blocks::testing::RecordingEnv& env() { return env_; }

  // Waits for `n` hits in all (generously) and returns them.
  std::vector<Hit> hits(std::size_t n) {
    // The result of the wait is dropped: after ten seconds whatever has arrived is returned, and
    // the caller's size check reports a shortfall. With n = 0 it returns at once, which is how
    // tests look for hits that must not exist.
    env_.wait_for([&] { return env_.hit_count_locked() >= n; }, 10s);
    return env_.take_hits();
  }
  // Does not wait, so call it once a hit or wait_logs() shows that the block has done its work.
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : env_.take_logs()) out.push_back(e.text);
    return out;
  }
  bool wait_logs(std::size_t n) {
    // The count includes the start line but the list returned by take_logs does not, so after
    // wait_logs(1) the tests expect one entry.
    return env_.wait_for([&] { return env_.log_count_locked() >= n + 1; }, 10s);  // + the start line
  }
  std::vector<std::string> manager_logs() {
    std::lock_guard lock(mu_);
    return manager_logs_;
  }

 private:
  void add(const std::string& id, const std::string& type, const std::string& props) {
    // An empty text is not valid JSON, so it must not reach the parser; such a node is made
    // without properties and runs on its defaults.
    if (props.empty()) {
      scenario_.nodes.push_back(make_node(id, type));
    } else {
      const Json bag = Json::parse(props);
      scenario_.nodes.push_back(make_node(id, type, &bag));
    }
  }
  // Connects an output to input 0 of the target. The id, such as "b:1", is unique because the
  // constructor wires each output once.
  void wire(const std::string& from, int port, const std::string& to) {
    model::Wire w;
    w.id = from + ":" + std::to_string(port);
    w.from = {from, port};
    w.to = {to, 0};
    scenario_.wires.push_back(std::move(w));
  }

  // Declared first and so destroyed last, after the services that were given its context.
  IoPool io_{2};
  blocks::testing::RecordingEnv env_;
  WorkPool work_{1};
  model::Scenario scenario_;
  std::shared_ptr<engine::Runtime> runtime_;
  std::mutex mu_;
  std::vector<std::string> manager_logs_;
};

// The address is padded with spaces on purpose, so each listener test that uses this also checks
// that the block trims it. Extra members must begin with a comma.
std::string port_props(int port, const std::string& more = "") {
  return "{\"port\":" + std::to_string(port) + ",\"bind\":\" 127.0.0.1 \"" + more + "}";
}

// ---- socket blocks ----------------------------------------------------------------------------

TEST(SocketBlocks, TcpListenTurnsEachLineIntoAMessageInTheChosenFormat) {
  const int port = free_port();
  Flow flow("", "", 1, "tcp_listen", port_props(port, ",\"format\":\"hex\""));
  flow.start();
  Client client(port);
  // The newline ends the message and is not part of it: "ping" alone becomes the hex digits 70 69
  // 6e 67, while raw keeps the four bytes themselves.
  client.send("ping\n");
  const auto hits = flow.hits(1);
  ASSERT_EQ(hits.size(), 1u);
  const engine::Msg& m = hits[0].msg;
  EXPECT_EQ(m.payload, "70696e67");
  ASSERT_TRUE(m.raw);
  EXPECT_EQ(*m.raw, "ping");
  // The client's own port is picked by the system, so just the address part is compared.
  EXPECT_EQ(m.vars.at("from").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(m.origin, "Приём TCP");
  // This handle is what lets a later block answer on the same connection.
  EXPECT_TRUE(m.reply);
  // The manager's second line is written when the port closes, so the scenario has to stop before
  // its log is read.
  flow.stop();
  const auto logs = flow.manager_logs();
  EXPECT_EQ(logs, (std::vector<std::string>{"слушаю TCP 127.0.0.1:" + std::to_string(port),
                                            "закрыт TCP-порт 127.0.0.1:" + std::to_string(port)}));
}

TEST(SocketBlocks, ListenToSocketReplyAnswersTheSameConnection) {
  const int port = free_port();
  // Inside the raw string the doubled backslashes survive into the JSON, so the block receives the
  // characters \r\n as text and has to turn them into the two real bytes itself.
  Flow flow("socket_reply", R"({"source":"const","data":"OK","format":"text","terminator":"\\r\\n"})", 1,
            "tcp_listen", port_props(port));
  flow.start();
  Client client(port);
  client.send("ping\n");
  EXPECT_EQ(client.read(4), "OK\r\n");
  // A peer that ends its stream right after its line (printf 'b\n' | nc) still gets the answer.
  Client last(port);
  last.send("b\n");
  // Closes just the sending half. The listener sees the end of the stream while the client can
  // still read, so the end must not discard the pending answer.
  last.shutdown_write();
  EXPECT_EQ(last.read(4), "OK\r\n");
  // The reply block passes each message on after answering, so the two connections give two hits
  // at the probe.
  ASSERT_EQ(flow.hits(2).size(), 2u);
  const auto logs = flow.log_texts();
  ASSERT_FALSE(logs.empty());
  // Four bytes are "OK" and the two of the terminator.
  EXPECT_EQ(logs.back().rfind("ответ 4 байт → 127.0.0.1:", 0), 0u) << logs.back();
}

TEST(SocketBlocks, UdpListenAndReplyWithThePayload) {
  // TCP and UDP ports are separate, so the free port has to be looked for with a datagram socket.
  const int port = free_port(SOCK_DGRAM);
  Flow flow("socket_reply", R"({"source":"payload","format":"base64"})", 1, "udp_listen",
            port_props(port, R"(,"format":"base64")"));
  flow.start();
  Udp peer;
  // Arrives as the payload "aGk=", which the reply block turns back into the two bytes before
  // sending.
  peer.send_to(port, "hi");
  // The listener decodes to base64 and the reply encodes it back: the same bytes return.
  EXPECT_EQ(peer.receive(), "hi");
  const auto hits = flow.hits(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.vars.at("from"), "127.0.0.1:" + std::to_string(peer.port()));
}

TEST(SocketBlocks, ListeningOnATakenPortLogsTheReasonAndStaysIdle) {
  TcpServer taken;
  // The properties name no address, so the expected text has nothing before the colon of the port.
  Flow flow("", "", 1, "tcp_listen", "{\"port\":" + std::to_string(taken.port()) + "}");
  flow.start();
  ASSERT_TRUE(flow.wait_logs(1));
  // The entries are taken whole here because the level and the node id are checked as well as the
  // text.
  const auto logs = flow.env().take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, engine::LogLevel::Error);
  EXPECT_EQ(logs[0].node_id, "l");
  EXPECT_EQ(logs[0].text, "не удалось занять TCP-порт :" + std::to_string(taken.port()) + ": адрес уже занят");
}

// A message started by the manual node has no connection behind it to answer, which is worth a
// warning but is not an error.
TEST(SocketBlocks, SocketReplyWithoutASocketOnlyWarns) {
  Flow flow("socket_reply", "", 1);
  flow.start();
  flow.send("x");
  ASSERT_TRUE(flow.wait_logs(1));
  const auto logs = flow.env().take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, engine::LogLevel::Warn);
  EXPECT_EQ(logs[0].text, "сообщение пришло не из сети — отвечать некуда");
}

TEST(SocketBlocks, TcpSendEncodesAppendsTheTerminatorAndPassesTheMessageOn) {
  TcpServer peer;
  Flow flow("tcp_send",
            "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(peer.port()) +
                R"(,"source":"const","data":"01 02-03","format":"hex","terminator":"\\r\\n"})",
            2);
  flow.start();
  flow.send("payload");
  // Space and dash between the hex digits are skipped, so "01 02-03" gives three bytes, and the
  // terminator makes five.
  EXPECT_EQ(peer.wait_received(5), std::string("\x01\x02\x03\r\n"));
  const auto hits = flow.hits(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].port, 0);
  // What goes on is the incoming message, not the constant that was sent to the peer.
  EXPECT_EQ(hits[0].msg.payload, "payload");
  EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{"TCP 127.0.0.1:" + std::to_string(peer.port()) +
                                                          " ← 5 байт"}));
}

TEST(SocketBlocks, TcpSendWithBadHexLogsAndSendsNothing) {
  TcpServer peer;
  Flow flow("tcp_send",
            "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(peer.port()) + R"(,"format":"hex"})", 2);
  flow.start();
  // Three hex digits do not make whole bytes. The failure is found before anything is sent, and it
  // ends in the log: neither output gets a message.
  flow.send("abc");
  ASSERT_TRUE(flow.wait_logs(1));
  const auto logs = flow.log_texts();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("не разобрать шестнадцатеричные данные: ", 0), 0u) << logs[0];
  EXPECT_TRUE(flow.hits(0).empty());
  EXPECT_EQ(peer.received(), "");
}

TEST(SocketBlocks, TcpSendWaitsForTheReplyOrRoutesTheErrorToOutputOne) {
  TcpServer peer([](const std::string&) -> std::optional<std::string> { return "pong\r\n"; });
  // A port that was free a moment ago, with nothing listening on it, stands for a peer that
  // refuses the connection.
  const int closed = free_port();
  for (const int port : {peer.port(), closed}) {
    Flow flow("tcp_send",
              "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                  R"(,"waitReply":true,"timeout":2000,"terminator":"\\n"})",
              2);
    flow.start();
    flow.send("ping");
    const auto hits = flow.hits(1);
    ASSERT_EQ(hits.size(), 1u);
    if (port == closed) {
      EXPECT_EQ(hits[0].port, 1);
      const std::string text = "подключение к 127.0.0.1:" + std::to_string(closed) + ": соединение отвергнуто";
      // The same text becomes the payload at output one and the log line, so a scenario can handle
      // the failure and the user can read it.
      EXPECT_EQ(hits[0].msg.payload, text);
      EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{text}));
    } else {
      EXPECT_EQ(hits[0].port, 0);
      // The peer's line ending is cut off, in raw as well as in the payload.
      EXPECT_EQ(hits[0].msg.payload, "pong");
      ASSERT_TRUE(hits[0].msg.raw);
      EXPECT_EQ(*hits[0].msg.raw, "pong");
    }
  }
}

TEST(SocketBlocks, UdpSendGoesToTheHostOrToEveryoneWhenBroadcasting) {
  Udp peer;
  {
    Flow flow("udp_send", "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(peer.port()) + "}", 2);
    flow.start();
    flow.send("datagram");
    EXPECT_EQ(peer.receive(), "datagram");
    const auto hits = flow.hits(1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].port, 0);
    EXPECT_EQ(flow.log_texts(),
              (std::vector<std::string>{"UDP 127.0.0.1:" + std::to_string(peer.port()) + " ← 8 байт"}));
  }
  {
    // Whether this machine may broadcast or not, the target is the broadcast address.
    Flow flow("udp_send", "{\"broadcast\":true,\"port\":" + std::to_string(peer.port()) + "}", 2);
    flow.start();
    flow.send("all");
    // The output is not checked, because whether the send succeeds depends on the machine; one hit
    // arrives either way, and the log must name the address that was tried.
    ASSERT_EQ(flow.hits(1).size(), 1u);
    const auto logs = flow.log_texts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("255.255.255.255:" + std::to_string(peer.port())), std::string::npos) << logs[0];
  }
}

// ---- HTTP request block -----------------------------------------------------------------------

// "127.0.0.1:PORT" where nothing listens.
std::string test_closed_port_url() { return "127.0.0.1:" + std::to_string(free_port()); }

// The address is pasted in without JSON escaping, so it must not contain quotes or backslashes.
// Extra members must begin with a comma.
std::string http_props(const std::string& url, const std::string& more = "") {
  return "{\"url\":\"" + url + "\"" + more + "}";
}

TEST(HttpBlock, HeadersAreExpandedPerMessageAndTheAnswerCarriesTheStatus) {
  HttpServer server([](const SeenRequest&) { return Reply{200, "fine"}; });
  // The header text holds one header per line. The line without a colon is dropped, and the second
  // x-token replaces the first although its case differs, so "t-v1" is what arrives.
  Flow flow("http_request",
            http_props(server.url("/hook?v={value}"),
                       R"(,"headers":"x-token: {value}\nno colon here\nX-Token: t-{value}\nAccept: text/plain")"),
            2);
  flow.start();
  flow.send("v1");
  const auto hits = flow.hits(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].port, 0);
  EXPECT_EQ(hits[0].msg.payload, "fine");
  EXPECT_EQ(hits[0].msg.vars.at("status"), "200");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/hook?v=v1");
  EXPECT_EQ(seen[0].headers.at("x-token"), "t-v1");
  EXPECT_EQ(seen[0].headers.at("accept"), "text/plain");
  // A GET without a body must not announce a content type.
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{"GET " + server.url("/hook?v=v1") + " → 200"}));
}

TEST(HttpBlock, BodiesAndContentTypeFollowTheBodySource) {
  HttpServer server([](const SeenRequest&) { return Reply{201, ""}; });
  // A JSON payload gets application/json by itself, and an empty payload sends neither body nor
  // type. With "none" the payload is ignored. In the constant body {value} is filled from the
  // payload, and a Content-Type among the headers decides the type in the last row.
  const struct {
    std::string props;
    std::string payload;
    std::string method;
    std::string body;
    std::string content_type;  // empty: none sent
  } cases[] = {
      {R"(,"method":"post","bodySource":"payload")", "{\"a\":1}", "POST", "{\"a\":1}", "application/json"},
      {R"(,"method":"POST","bodySource":"payload")", "", "POST", "", ""},
      {R"(,"method":"PUT","bodySource":"none")", "ignored", "PUT", "", ""},
      {R"(,"method":"PATCH","bodySource":"const","body":"v={value}","contentType":"text/plain")", "7", "PATCH",
       "v=7", "text/plain"},
      {R"(,"method":"DELETE","bodySource":"const","body":"x","headers":"Content-Type: a/b")", "", "DELETE", "x",
       "a/b"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    Flow flow("http_request", http_props(server.url("/r"), c.props), 2);
    flow.start();
    flow.send(c.payload);
    ASSERT_EQ(flow.hits(1).size(), 1u) << c.props;
    // One server serves all the rows, so the counter runs on across them; waiting for the new
    // request ensures that back() is this row's and not the previous one's.
    ASSERT_TRUE(server.wait_seen(++n));
    const SeenRequest seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method) << c.props;
    EXPECT_EQ(seen.body, c.body) << c.props;
    const auto ct = seen.headers.find("content-type");
    EXPECT_EQ(ct == seen.headers.end() ? "" : ct->second, c.content_type) << c.props;
  }
}

TEST(HttpBlock, BasicAuthenticationIsSentAndThePasswordNeverLogged) {
  // Answers 200 solely to the expected value, so a hit at output 0 proves that the user and
  // password were sent and took the place of the Authorization line among the headers.
  HttpServer server([](const SeenRequest& r) {
    const auto it = r.headers.find("authorization");
    return Reply{it != r.headers.end() && it->second == "Basic dXNlcjpzM2NyZXQh" ? 200 : 401, "{}"};
  });
  Flow flow("http_request",
            http_props(server.url("/secure"), R"(,"authUser":"user","authPass":"s3cret!","headers":"Authorization: x")"),
            2);
  flow.start();
  flow.send("");
  const auto hits = flow.hits(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].port, 0);
  for (const auto& text : flow.log_texts()) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST(HttpBlock, StatusesFromFourHundredGoToOutputOneWithTheBody) {
  HttpServer server([](const SeenRequest&) { return Reply{404, "no such page"}; });
  Flow flow("http_request", http_props(server.url("/missing")), 2);
  flow.start();
  flow.send("x");
  const auto hits = flow.hits(1);
  ASSERT_EQ(hits.size(), 1u);
  // The request itself worked, so the body and status are kept and the log line looks like that of
  // a success; only the output differs.
  EXPECT_EQ(hits[0].port, 1);
  EXPECT_EQ(hits[0].msg.payload, "no such page");
  EXPECT_EQ(hits[0].msg.vars.at("status"), "404");
  ASSERT_TRUE(hits[0].msg.raw);
  EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{"GET " + server.url("/missing") + " → 404"}));
}

TEST(HttpBlock, JsonPathPicksOneValueOrFailsToOutputOne) {
  HttpServer server([](const SeenRequest&) {
    return Reply{200, R"({"data":{"items":[{"name":"a"}],"t":21.50}})", "application/json"};
  });
  const struct {
    std::string path;
    int port;
    std::string payload;
  } cases[] = {
      {"data.items.0.name", 0, "a"},
      {"data.t", 0, "21.5"},
      {"data.items.1", 1, "в ответе нет элемента \"1\""},
  };
  for (const auto& c : cases) {
    // The path is padded with spaces to check that it is trimmed.
    Flow flow("http_request", http_props(server.url("/j"), ",\"jsonPath\":\" " + c.path + " \""), 2);
    flow.start();
    flow.send("x");
    const auto hits = flow.hits(1);
    ASSERT_EQ(hits.size(), 1u) << c.path;
    EXPECT_EQ(hits[0].port, c.port) << c.path;
    EXPECT_EQ(hits[0].msg.payload, c.payload) << c.path;
    // When the path fails, the payload is the error text and the message carries no status,
    // although the server answered 200.
    if (c.port == 1) {
      EXPECT_EQ(hits[0].msg.vars.count("status"), 0u);
      EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{"HTTP: " + c.payload}));
    }
  }
}

TEST(HttpBlock, ExtractJsonWalksObjectsAndArrays) {
  const std::string body = R"({"data":{"items":[{"name":"a","z":1,"b":[true,null]}]},"n":21.50,"t":true,"s":"x"})";
  // Empty steps in a path are skipped, and an empty path returns the whole document. A number is
  // printed anew, so 21.50 becomes "21.5"; true becomes "True", null an empty text, and objects
  // are written with sorted keys. In an array "-1" and "x" are missing elements, while a step into
  // a plain string breaks the path off.
  const struct {
    std::string path;
    std::string result;  // the value, or the error text
    bool ok;
  } cases[] = {
      {"data.items.0.name", "a", true},
      {".data..items.0.name.", "a", true},
      {"n", "21.5", true},
      {"t", "True", true},
      {"data.items.0", R"({"b":[true,null],"name":"a","z":1})", true},
      {"data.items.0.b.1", "", true},
      {"", R"({"data":{"items":[{"b":[true,null],"name":"a","z":1}]},"n":21.5,"s":"x","t":true})", true},
      {"data.items.1", "в ответе нет элемента \"1\"", false},
      {"data.items.x", "в ответе нет элемента \"x\"", false},
      {"data.items.-1", "в ответе нет элемента \"-1\"", false},
      {"data.temp", "в ответе нет поля \"temp\"", false},
      {"data.items.0.name.first", "путь \"data.items.0.name.first\" обрывается на \"first\"", false},
  };
  for (const auto& c : cases) {
    const auto r = extract_json(body, c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    // The value may be read only when there is one, so the choice follows c.ok, which the ASSERT
    // has just matched with the result.
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.result) << c.path;
  }
  const auto not_json = extract_json("<html>", "a");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().text(), "ответ не является JSON: неверный символ \"<\" в JSON (позиция 1)");
  const auto cut = extract_json(R"({"a":)", "a");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "ответ не является JSON: неожиданный конец JSON");
  // A hundred thousand open brackets must end in an error at the depth limit instead of exhausting
  // the stack.
  const auto deep = extract_json(std::string(100000, '['), "a");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "ответ не является JSON: вложенность глубже 64 уровней");
}

TEST(HttpBlock, AnAnswerAboveTheBoundGoesToOutputOneWithItsStatus) {
  HttpServer server([](const SeenRequest&) { return Reply{200, std::string(3 * 1024 * 1024, 'x')}; });
  Flow flow("http_request", http_props(server.url("/big")), 2);
  flow.start();
  flow.send("x");
  const auto hits = flow.hits(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].port, 1);
  // Three MiB exceed the bound of 1048576 bytes, one MiB. The error text replaces the body, yet
  // the status is kept, since it comes before the body.
  const std::string text = "GET \"" + server.url("/big") + "\": ответ длиннее 1048576 байт";
  EXPECT_EQ(hits[0].msg.payload, text);
  EXPECT_EQ(hits[0].msg.vars.at("status"), "200");
  EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{"HTTP: " + text}));
}

TEST(HttpBlock, APasswordInTheAddressIsMaskedInEveryText) {
  HttpServer server([](const SeenRequest&) { return Reply{200, "{}"}; });
  // Cuts off the scheme, leaving host and port, so that the tests can put a user and password in
  // front.
  const std::string host = server.url("").substr(std::string("http://").size());
  const std::string closed = test_closed_port_url();
  // Rebuilds the full address only to work out the expected position: it is counted from 1 in the
  // real address, not in the masked one shown in the text.
  const std::string tabbed = "http://user:hunter2@" + host + "/x?v=a\tb";
  // The rows reach the three places where the address is printed: after an answer, after a refused
  // connection, and when the address is rejected before sending. In the last one the tab is shown
  // as \t.
  const struct {
    std::string host;
    std::string payload;
    std::string log;
  } cases[] = {
      {host, "ok", "GET http://user:***@" + host + "/x?v=ok → 200"},
      {closed, "ok", "HTTP: GET \"http://user:***@" + closed + "/x?v=ok\": сервер не принимает соединение"},
      {host, "a\tb",
       "HTTP: запрос не собран: адрес \"http://user:***@" + host + "/x?v=a\\tb\": недопустимый символ — табуляция (\\t), "
       "позиция " + std::to_string(tabbed.find('\t') + 1)},
  };
  for (const auto& c : cases) {
    Flow flow("http_request", http_props("http://user:hunter2@" + c.host + "/x?v={value}"), 2);
    flow.start();
    flow.send(c.payload);
    const auto hits = flow.hits(1);
    ASSERT_EQ(hits.size(), 1u) << c.log;
    // The payload is checked too, because on failure it carries the same error text as the log.
    EXPECT_EQ(hits[0].msg.payload.find("hunter2"), std::string::npos) << hits[0].msg.payload;
    EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{c.log}));
  }
}

TEST(HttpBlock, BadRequestsAndTimeOutsFailToOutputOne) {
  // The final field makes the server hold its answer back, so the 300 ms limit of the last row
  // runs out. The other rows fail before a request is sent.
  HttpServer server([](const SeenRequest&) { return Reply{200, "late", "text/plain", true}; });
  // Line breaks in a message must not get into a header or an address, where they could start a
  // header of their own. The address row also checks that they are printed as \r\n, so the log
  // entry stays on one line.
  const struct {
    std::string props;
    std::string payload;
    std::string starts;
  } cases[] = {
      {http_props("ftp://127.0.0.1/x"), "", "запрос не собран: адрес \"ftp://127.0.0.1/x\": поддерживаются только"},
      {http_props(server.url("/h"), R"(,"headers":"X-A: {value}")"), "a\r\nX-Injected: 1",
       "запрос не собран: недопустимое значение заголовка \"X-A\""},
      {http_props(server.url("/h"), R"(,"method":"GE T")"), "", "запрос не собран: недопустимый метод \"GE T\""},
      {http_props(server.url("/h?v={value}")), "a\r\nb",
       "запрос не собран: адрес \"" + server.url("/h?v=a\\r\\nb") + "\": недопустимый символ — возврат каретки (\\r)"},
      {http_props(server.url("/slow"), R"(,"timeout":300)"), "", "GET \"" + server.url("/slow") + "\": время ожидания истекло"},
  };
  for (const auto& c : cases) {
    Flow flow("http_request", c.props, 2);
    flow.start();
    flow.send(c.payload);
    const auto hits = flow.hits(1);
    ASSERT_EQ(hits.size(), 1u) << c.props;
    EXPECT_EQ(hits[0].port, 1);
    EXPECT_EQ(hits[0].msg.payload.rfind(c.starts, 0), 0u) << hits[0].msg.payload;
    const auto logs = flow.log_texts();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "HTTP: " + hits[0].msg.payload);
  }
}

TEST(HttpBlock, ConfigurationErrorsAreOnlyLogged) {
  // An address of blanks counts as missing. That is a mistake in the scenario and not a failed
  // request, so nothing goes to output one.
  Flow flow("http_request", R"({"url":"  "})", 2);
  flow.start();
  flow.send("x");
  ASSERT_TRUE(flow.wait_logs(1));
  EXPECT_EQ(flow.log_texts(), (std::vector<std::string>{"не указан адрес запроса"}));
  EXPECT_TRUE(flow.hits(0).empty());
}

TEST(HttpBlock, StoppingTheScenarioCancelsItsRequestAndDropsTheAnswer) {
  HttpServer server([](const SeenRequest&) { return Reply{200, "late", "text/plain", true}; });
  Flow flow("http_request", http_props(server.url("/held"), R"(,"timeout":0)"), 2);
  flow.start();
  flow.send("x");
  // Stopping earlier could come before the request has left, and then there would be no connection
  // to see abandoned.
  ASSERT_TRUE(server.wait_seen(1));
  flow.stop();
  // The connection goes away long before any time-out.
  EXPECT_TRUE(server.wait_abandoned(1));
  // Lets the held answer go after the scenario has stopped; neither a hit nor a log line may come
  // from it.
  server.release();
  EXPECT_TRUE(flow.hits(0).empty());
  EXPECT_TRUE(flow.log_texts().empty());
}

}  // namespace
}  // namespace dororiruvi::blocks
