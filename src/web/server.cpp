#include "web/server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/work_pool.h"
#include "web/assets.h"
#include "web/handlers.h"
#include "web/router.h"

namespace dororiruvi::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLiveWriteTimeout = 5s;
constexpr auto kLivePingEvery = 20s;
// How long a connection closed after an error answer keeps swallowing what the client still
// sends, so that the answer is read before the client sees a reset.
constexpr auto kLingerTimeout = 1s;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kLiveMessageLimit = 1024 * 1024;
constexpr int kWorkThreads = 4;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

std::string body_too_large_text() { return "тело запроса больше 16 МиБ"; }
std::string busy_text() { return "сервер перегружен, повторите запрос позже"; }
std::string stopping_text() { return "сервис останавливается, запрос не выполнен"; }

// Handlers run in the work pool or on io threads; nothing they throw may end the process.
Response run_handler(const Route& route, const Request& request) {
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    log_line(textf("web: сбой обработчика %s %s: %s", request.method, request.path, e.what()));
  } catch (...) {
    log_line(textf("web: сбой обработчика %s %s", request.method, request.path));
  }
  return error_response(500, "внутренняя ошибка сервера");
}

}  // namespace

// One open connection, HTTP or live channel, as the server's shutdown sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Idle only: closes a connection that is not between reading a request and answering it.
  virtual void close(bool idle_only) = 0;
};

// What every session shares with the server. It may outlive the Server object while io
// handlers of closed sessions are still queued; those only see the stopping flag.
//
// Thread rule: mu_ guards active_, connections_, next_id_ and stopping_ (which is also an
// atomic so the hot path can read it without the lock); the router is read-only once
// listening. acceptor is touched only on accept_strand.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(app::App& hub, net::io_context& context, ServerLimits server_limits)
      : app(hub), io(context), limits(server_limits), accept_strand(net::make_strand(context)) {}

  app::App& app;
  net::io_context& io;
  // A household has a few browsers; the bounds are far above that and keep a flood of idle or
  // slow sockets from taking every descriptor, thread and byte of memory.
  const ServerLimits limits;
  Router router;
  std::weak_ptr<WorkPool> work;
  net::strand<net::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable idle_cv;
  int active = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> body_bytes{0};  // reserved by requests whose body is being read

  bool full() {
    std::lock_guard lock(mu);
    return connections.size() >= limits.max_connections;
  }

  // Zero when the server is stopping: the connection must then close at once.
  std::uint64_t add(std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mu);
    if (stopping) return 0;
    const std::uint64_t id = next_id++;
    connections.emplace(id, std::move(connection));
    return id;
  }
  void remove(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu);
    connections.erase(id);
  }

  void do_accept();
};

namespace {

// A share of the body budget, held while a body is read.
class BodyReservation {
 public:
  // Adopts bytes already counted by take().
  BodyReservation(std::shared_ptr<ServerState> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
  ~BodyReservation() { state_->body_bytes -= bytes_; }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // False when the budget has no room for bytes; the caller then holds no reservation.
  static bool take(ServerState& state, std::size_t bytes) {
    std::size_t used = state.body_bytes.load();
    do {
      if (used + bytes > state.limits.body_budget_bytes) return false;
    } while (!state.body_bytes.compare_exchange_weak(used, used + bytes));
    return true;
  }

 private:
  std::shared_ptr<ServerState> state_;
  std::size_t bytes_;
};

// Counts one request from its header to its answer, so shutdown can wait for it.
class ActiveRequest {
 public:
  explicit ActiveRequest(std::shared_ptr<ServerState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->active;
  }
  ~ActiveRequest() {
    {
      std::lock_guard lock(state_->mu);
      --state_->active;
    }
    state_->idle_cv.notify_all();
  }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  std::shared_ptr<ServerState> state_;
};

// ---------------------------------------------------------------------------------------------
// The live channel: the hub's events, one text message each, and a ping every 20 s. One write
// in flight; a write that has not finished after 5 s drops the client. What the client sends
// is read and thrown away.
//
// Thread rule: everything but close() runs on the connection's strand. sub_mu_ guards sub_ and
// closing_, so the subscription is cancelled exactly once, by whoever gets there first.
class LiveSession : public Connection, public std::enable_shared_from_this<LiveSession> {
 public:
  LiveSession(beast::tcp_stream&& stream, std::shared_ptr<ServerState> state)
      : ws_(std::move(stream)),
        ping_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
        state_(std::move(state)) {}

  ~LiveSession() override {
    cancel_subscription();
    state_->remove(id_);
  }

  void run(http::request<http::string_body> request) {
    id_ = state_->add(weak_from_this());
    if (id_ == 0) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kLiveWriteTimeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.read_message_max(kLiveMessageLimit);
    ws_.write_buffer_bytes(4096);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_accept(request, beast::bind_front_handler(&LiveSession::on_accept, shared_from_this()));
  }

  void close(bool idle_only) override {
    (void)idle_only;  // a live channel is never a request in progress
    cancel_subscription();
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return close_now();
    bool closing = false;
    {
      std::lock_guard lock(sub_mu_);
      closing = closing_;
      if (!closing) {
        sub_ = state_->app.subscribe();
        queue_ = sub_->queue;
      }
    }
    // Closed by a shutdown while the handshake ran: close_now takes sub_mu_ itself.
    if (closing) return close_now();
    queue_->set_notify([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->ws_.get_executor(), [self] { self->pump(); });
      }
    });
    do_read();
    arm_ping();
    pump();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&LiveSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return close_now();
    buffer_.consume(buffer_.size());
    do_read();
  }

  void arm_ping() {
    ping_timer_.expires_after(kLivePingEvery);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->ping_due_ = true;
      self->pump();
      self->arm_ping();
    });
  }

  // Starts the next write when none is in flight. Events are taken from the hub's queue only
  // when the local batch is empty, so a slow client holds at most two batches of 128 and the
  // hub's queue drops the rest.
  void pump() {
    if (closed_ || writing_ || !queue_) return;
    if (!ping_due_ && pending_.empty()) {
      for (auto& event : queue_->drain()) pending_.push_back(std::move(event));
    }
    if (!ping_due_ && pending_.empty()) {
      if (queue_->closed()) close_now();
      return;
    }
    writing_ = true;
    const std::uint64_t seq = ++write_seq_;
    write_timer_.expires_after(kLiveWriteTimeout);
    write_timer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
      if (ec || !self->writing_ || self->write_seq_ != seq) return;
      self->close_now();  // the client stopped reading
    });
    auto done = beast::bind_front_handler(&LiveSession::on_write, shared_from_this());
    if (ping_due_) {
      ping_due_ = false;
      ws_.async_ping({}, [done = std::move(done)](beast::error_code e) mutable { done(e, 0); });
      return;
    }
    current_ = std::move(pending_.front());
    pending_.pop_front();
    ws_.async_write(net::buffer(*current_), std::move(done));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    current_.reset();
    write_timer_.cancel();
    if (ec) return close_now();
    pump();
  }

  void close_now() {
    if (closed_) return;
    closed_ = true;
    ping_timer_.cancel();
    write_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
    cancel_subscription();
  }

  void cancel_subscription() {
    std::optional<app::Subscription> sub;
    {
      std::lock_guard lock(sub_mu_);
      closing_ = true;
      sub.swap(sub_);
    }
    if (sub && sub->cancel) sub->cancel();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer ping_timer_;
  net::steady_timer write_timer_;
  std::shared_ptr<ServerState> state_;
  std::uint64_t id_ = 0;

  std::mutex sub_mu_;
  std::optional<app::Subscription> sub_;  // guarded by sub_mu_
  bool closing_ = false;                  // guarded by sub_mu_

  // Strand only.
  std::shared_ptr<app::EventQueue> queue_;
  std::deque<std::shared_ptr<const std::string>> pending_;
  std::shared_ptr<const std::string> current_;
  bool writing_ = false;
  bool ping_due_ = false;
  bool closed_ = false;
  std::uint64_t write_seq_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One HTTP connection: requests one after the other (keep-alive), each read with a 10 s limit
// on its header that starts with its first byte and a 45 s limit on its body, the body bounded
// in size and by the server's budget, its answer written whole before the next request is
// read. A connection that sends no next request within 60 s is closed.
//
// Thread rule: everything but close() runs on the connection's strand; close() only posts.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<ServerState> state)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        idle_timer_(executor_),
        state_(std::move(state)) {}

  ~HttpSession() override { state_->remove(id_); }

  void run() {
    id_ = state_->add(weak_from_this());
    if (id_ == 0) return shut();
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    net::dispatch(executor_, beast::bind_front_handler(&HttpSession::read_header, shared_from_this()));
  }

  void close(bool idle_only) override {
    net::post(executor_, [self = shared_from_this(), idle_only] {
      if (self->handed_over_ || (idle_only && self->active_)) return;
      self->closed_by_server_ = true;
      self->shut();
    });
  }

 private:
  // Between requests: wait for the next request's first byte, at most the idle time-out. Waiting
  // for readability holds no buffer, so idle connections cost next to nothing.
  void wait_for_request() {
    if (buffer_.size() > 0) return read_header();
    // A large body leaves a large buffer behind; an idle connection should not keep it.
    buffer_.shrink_to_fit();
    idle_timer_.expires_after(state_->limits.idle_timeout);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->idle_timer_.cancel();
                                  if (ec) return self->shut();
                                  self->read_header();
                                });
  }

  void read_header() {
    if (state_->stopping) return shut();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(state_->limits.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    stream_.expires_never();
    if (ec == http::error::body_limit) return answer_and_close(error_response(413, body_too_large_text()));
    if (ec == http::error::header_limit) return answer_and_close(error_response(431, "заголовки запроса слишком велики"));
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return shut();
    }
    if (ec) return answer_and_close(error_response(400, "неверный запрос"));
    // Read but not started before the stop began: it is answered, never run.
    if (state_->stopping) return answer_and_close(error_response(503, stopping_text()));
    active_.emplace(state_);

    auto& header = parser_->get();
    if (websocket::is_upgrade(header)) return upgrade();
    if (parser_->is_done()) return dispatch();
    const std::size_t declared = parser_->content_length().value_or(kMaxBodyBytes);
    if (!BodyReservation::take(*state_, declared)) return answer_and_close(error_response(503, busy_text()));
    body_.emplace(state_, declared);
    const auto expect = header[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      // Clients that ask first (curl does for big bodies) would otherwise wait a second.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, header.version());
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
        if (e) return self->shut();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(state_->limits.body_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    stream_.expires_never();
    body_.reset();
    if (ec == http::error::body_limit) return answer_and_close(error_response(413, body_too_large_text()));
    if (ec) return shut();
    dispatch();
  }

  Request make_request() {
    auto& message = parser_->get();
    Request r;
    r.method = std::string(message.method_string());
    r.target = std::string(message.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.host = std::string(message[http::field::host]);
    r.origin = std::string(message[http::field::origin]);
    r.body = std::move(message.body());
    return r;
  }

  void dispatch() {
    if (closed_by_server_) return shut();
    const bool head = parser_->get().method() == http::verb::head;
    if (state_->stopping) return answer(error_response(503, stopping_text()), head, true);
    const auto& header = parser_->get();
    if (cross_site_write(view(header.method_string()), view(header[http::field::origin]),
                         view(header[http::field::host]), view(header["Sec-Fetch-Site"]))) {
      return answer(error_response(403, cross_site_text()), head);
    }
    Request request = make_request();
    auto match = state_->router.match(request.method, request.path);
    if (match.route == nullptr) {
      if (match.allow.empty()) return answer(error_response(404, "не найдено"), head);
      Response r = error_response(405, "метод не разрешён");
      r.headers.emplace_back("Allow", match.allow);
      return answer(std::move(r), head);
    }
    request.params = std::move(match.params);
    const Route& route = *match.route;
    if (route.runs == Runs::Upgrade) return answer(error_response(400, "ожидалось подключение WebSocket"), head);
    if (route.runs == Runs::Inline) return answer(run_handler(route, request), head);

    auto pool = state_->work.lock();
    cancel_.emplace();
    request.cancel = cancel_->get_token();
    auto task = [self = shared_from_this(), &route, request = std::move(request), head]() mutable {
      // Queued behind other work when the stop began: answered, not run, so nothing is saved
      // or published after "останавливаюсь…".
      Response r = self->state_->stopping ? error_response(503, stopping_text()) : run_handler(route, request);
      net::post(self->executor_, [self, r = std::move(r), head]() mutable { self->finish_blocking(std::move(r), head); });
    };
    if (!pool || !pool->post(std::move(task))) return shut();
    watch_for_hangup();
  }

  // While a handler runs in the work pool nothing reads the socket, so a client that gives up
  // would go unnoticed until the answer is written. Readability tells: end of stream (or an
  // error) means it is gone; bytes mean it is still there (a pipelined request), and are left
  // for the next read.
  void watch_for_hangup() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!self->cancel_ || ec == net::error::operation_aborted) return;
      if (!ec) {
        char probe;
        const auto n = ::recv(self->stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
      }
      self->cancel_->request_stop();
    });
  }

  void finish_blocking(Response r, bool head) {
    const bool gone = cancel_ && cancel_->stop_requested();
    cancel_.reset();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    if (gone) return shut();
    answer(std::move(r), head);
  }

  void upgrade() {
    auto& header = parser_->get();
    const auto match = state_->router.match(std::string(header.method_string()),
                                            std::string_view(header.target()).substr(0, header.target().find('?')));
    if (match.route == nullptr || match.route->runs != Runs::Upgrade) {
      // Not the live channel: an ordinary request that happens to ask for an upgrade.
      if (parser_->is_done()) return dispatch();
      return read_body();
    }
    if (!same_origin(view(header[http::field::origin]), view(header[http::field::host])) ||
        beast::iequals(header["Sec-Fetch-Site"], "cross-site")) {
      return answer_and_close(error_response(403, "запрос с чужого источника отклонён"));
    }
    active_.reset();
    handed_over_ = true;
    state_->remove(id_);
    id_ = 0;
    auto live = std::make_shared<LiveSession>(std::move(stream_), state_);
    live->run(parser_->release());
  }

  void answer(Response r, bool head, bool close_after = false) {
    auto& message = parser_->get();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status),
                                                                   message.version());
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    for (auto& [name, value] : r.headers) res->set(name, value);
    const std::size_t size = r.body.size();
    if (!head) res->body() = std::move(r.body);
    const bool keep = !close_after && message.keep_alive() && !state_->stopping;
    res->keep_alive(keep);
    res->content_length(size);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      self->on_write(ec, keep);
    });
  }

  // An answer after which the rest of the request is not read: the client still sending its
  // body would otherwise meet a reset before it reads the answer.
  void answer_and_close(Response r) {
    if (!parser_) parser_.emplace();
    const bool head = parser_->is_header_done() && parser_->get().method() == http::verb::head;
    answer(std::move(r), head, true);
  }

  void on_write(beast::error_code ec, bool keep) {
    active_.reset();
    if (ec) {
      if (!closed_by_server_) log_line(textf("web: ошибка записи ответа: %v", ec.message()));
      return shut();
    }
    if (!keep) return linger();
    parser_.reset();
    wait_for_request();
  }

  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTimeout);
    linger_read();
  }

  void linger_read() {
    stream_.async_read_some(discard_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->discarded_ += n;
      if (ec || self->discarded_ > 2 * kMaxBodyBytes) return self->shut();
      self->linger_read();
    });
  }

  void shut() {
    active_.reset();
    body_.reset();
    idle_timer_.cancel();
    if (handed_over_) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const net::any_io_executor executor_;  // the strand; still valid once stream_ is handed over
  beast::flat_buffer buffer_;
  beast::flat_buffer discard_;
  std::size_t discarded_ = 0;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<ActiveRequest> active_;
  std::optional<BodyReservation> body_;
  net::steady_timer idle_timer_;
  std::shared_ptr<ServerState> state_;
  std::uint64_t id_ = 0;
  bool closed_by_server_ = false;
  bool handed_over_ = false;  // stream_ now belongs to a live session
  std::optional<std::stop_source> cancel_;  // the running work-pool handler's, if any
};

// Over the connection cap: one short answer written without waiting (it fits in any socket
// buffer), then the socket is closed. Nothing of the request is read.
void refuse_busy(tcp::socket& socket) {
  static const std::string reply = [] {
    const std::string body = json_reply(Json{{"error", busy_text()}});
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + std::string(kJsonType) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Every open connection holds a descriptor, and the usual soft limit of 1024 would stop the
// accept loop well before the connection cap. The hard limit is the system's real bound.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void ServerState::do_accept() {
  acceptor->async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      log_line(textf("web: ошибка приёма соединения: %v", ec.message()));
      auto timer = std::make_shared<net::steady_timer>(self->accept_strand, 100ms);
      timer->async_wait([self, timer](beast::error_code) { self->do_accept(); });
      return;
    }
    if (self->full()) {
      refuse_busy(socket);
    } else {
      std::make_shared<HttpSession>(std::move(socket), self)->run();
    }
    self->do_accept();
  });
}

Server::Server(app::App& app, std::string version, IoPool& io, ServerLimits limits)
    : state_(std::make_shared<ServerState>(app, io.context(), limits)), work_(std::make_shared<WorkPool>(kWorkThreads)) {
  state_->work = work_;
  stop_api_ = add_api_routes(state_->router, app, std::move(version));
  state_->router.add("GET", "/ws", {}, Runs::Upgrade);
  state_->router.add("GET", "/{path...}", serve_embedded);
}

Server::~Server() {
  shutdown(0ms);
  work_->stop();  // handlers still running finish before the hub can go away
}

namespace {

// host and port of "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(textf("адрес %s: не указан порт", address), ErrorKind::Invalid);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) return fail(textf("адрес %s: не указан порт", address), ErrorKind::Invalid);
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

Result<void> Server::listen(std::string_view address) {
  auto parts = DR_TRY(split_host_port(address));
  raise_descriptor_limit();
  const auto failed = [&](std::string_view step, const beast::error_code& ec) {
    return fail(textf("прослушивание %s: %s: %s", address, step, ec.message()));
  };
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (parts.first.empty()) {
    // Every interface: both address families where the system has them.
    std::uint16_t port = 0;
    tcp::resolver resolver(state_->io);
    auto found = resolver.resolve("0.0.0.0", parts.second, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return failed("порт", ec);
    port = found.begin()->endpoint().port();
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else {
    tcp::resolver resolver(state_->io);
    auto found = resolver.resolve(parts.first, parts.second, tcp::resolver::passive, ec);
    if (ec) return failed("адрес", ec);
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
    }
    for (const auto& entry : found) {
      if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
    }
  }
  tcp::acceptor acceptor(state_->accept_strand);
  beast::error_code last;
  std::string_view last_step = "адрес";
  for (const auto& endpoint : candidates) {
    beast::error_code e;
    acceptor = tcp::acceptor(state_->accept_strand);
    acceptor.open(endpoint.protocol(), e);
    if (e) {
      last = e;
      last_step = "сокет";
      continue;
    }
    acceptor.set_option(net::socket_base::reuse_address(true), e);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), e);
    }
    acceptor.bind(endpoint, e);
    if (e) {
      last = e;
      last_step = "bind";
      // An address in use stays in use in the other family too.
      if (e == net::error::address_in_use) break;
      continue;
    }
    acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      last = e;
      last_step = "listen";
      continue;
    }
    last = {};
    break;
  }
  if (last || !acceptor.is_open()) return failed(last_step, last ? last : boost::system::errc::make_error_code(boost::system::errc::address_not_available));
  state_->port = acceptor.local_endpoint().port();
  state_->acceptor.emplace(std::move(acceptor));
  net::post(state_->accept_strand, [state = state_] { state->do_accept(); });
  return {};
}

std::uint16_t Server::port() const { return state_->port; }

void Server::shutdown(std::chrono::milliseconds deadline) {
  // The closes below and the wait for them come out of the same deadline, so the caller's
  // bound holds as a whole.
  const auto until = std::chrono::steady_clock::now() + deadline;
  const auto requests_until = until - std::min<std::chrono::steady_clock::duration>(deadline / 10, 500ms);
  const auto snapshot = [this] {
    std::vector<std::shared_ptr<Connection>> open;
    std::lock_guard lock(state_->mu);
    for (auto& [id, weak] : state_->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    return open;
  };
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  net::post(state_->accept_strand, [state = state_] {
    beast::error_code ec;
    if (state->acceptor) state->acceptor->close(ec);
  });
  for (auto& c : snapshot()) c->close(true);
  {
    std::unique_lock lock(state_->mu);
    state_->idle_cv.wait_until(lock, requests_until, [this] { return state_->active == 0; });
  }
  for (auto& c : snapshot()) c->close(false);
  if (stop_api_) stop_api_();
  // Give the io threads a moment to run the closes, so that no handler of this server is
  // still inside the hub when the caller goes on to stop it.
  const auto now = std::chrono::steady_clock::now();
  const auto settle = std::min(now + 1s, std::max(until, now + 50ms));
  std::unique_lock lock(state_->mu);
  while (!state_->connections.empty() && std::chrono::steady_clock::now() < settle) {
    lock.unlock();
    std::this_thread::sleep_for(5ms);
    lock.lock();
  }
}

std::string display_address(std::string_view listen) {
  if (!listen.empty() && listen.front() == ':') return "localhost" + std::string(listen);
  return std::string(listen);
}

}  // namespace dororiruvi::web
