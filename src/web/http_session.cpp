#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "base/timer.h"
#include "base/work_pool.h"
#include "web/gzip.h"
#include "web/server_state.h"

namespace dororiruvi::web {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// How long a connection closed after an error answer keeps swallowing what the client still
// sends, so that the answer is read before the client sees a reset.
constexpr auto kLingerTimeout = 1s;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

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

// A request body as a plain string that grows with the bytes received. Beast's string body
// reserves the whole declared length up front, so a header claiming 16 MiB would hold 16 MiB
// of memory for one byte sent.
struct ReceivedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      const std::size_t at = body_.size();
      body_.resize(at + n);
      net::buffer_copy(net::buffer(body_.data() + at, n), buffers);
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The share of the body budget that one body holds: the bytes of it received so far.
class BodyReservation {
 public:
  explicit BodyReservation(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  ~BodyReservation() { state_->body_bytes -= bytes_; }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Raises the share to bytes; false, with the share unchanged, when the budget has no room.
  bool grow_to(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    const std::size_t more = bytes - bytes_;
    std::size_t used = state_->body_bytes.load();
    do {
      if (used + more > state_->limits.body_budget_bytes) return false;
    } while (!state_->body_bytes.compare_exchange_weak(used, used + more));
    bytes_ = bytes;
    return true;
  }

 private:
  std::shared_ptr<ServerState> state_;
  std::size_t bytes_ = 0;
};

// The client hung up or stopped sending in time: nobody is left to read an answer.
bool client_gone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset || ec == net::error::eof ||
         ec == net::error::broken_pipe;
}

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
// One HTTP connection: requests one after the other (keep-alive), each read with a 10 s limit
// on its header that starts with its first byte and a 45 s limit on its body, the body bounded
// in size and by the server's budget, its answer written whole before the next request is
// read. A connection that sends no next request within 60 s is closed. The name the request
// is sent to and the site it comes from are checked on the header, before any of the body is
// read.
//
// Thread rule: everything but close() runs on the connection's strand; close() only posts.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<ServerState> state, std::string client)
      : stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        idle_timer_(executor_, state->limits.clock),
        state_(std::move(state)),
        client_(std::move(client)) {}

  ~HttpSession() override { state_->remove(id_); }

  void run() {
    id_ = state_->add(weak_from_this(), client_);
    if (id_ == 0) return shut();
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    net::dispatch(executor_, beast::bind_front_handler(&HttpSession::read_header, shared_from_this()));
  }

  void close(CloseScope scope) override {
    net::post(executor_, [self = shared_from_this(), scope] {
      const bool idle_only = scope == CloseScope::IdleOnly;
      // A handler still waiting (on an outside service, say) gives up, so the stop does not
      // wait for it beyond its deadline.
      if (!idle_only && self->cancel_) self->cancel_->request_stop();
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
    idle_timer_.start(state_->limits.idle_timeout, [self = shared_from_this()] {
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
    if (!host_allowed(view(header[http::field::host]), state_->hosts)) {
      return answer_and_close(error_response(421, host_refused_text()));
    }
    if (cross_site_write(view(header.method_string()), view(header[http::field::origin]),
                         view(header[http::field::host]), view(header["Sec-Fetch-Site"]))) {
      return answer_and_close(error_response(403, cross_site_text()));
    }
    // Refused before its body is read, so a client without a session spends none of the body
    // budget; the live channel passes the same gate.
    if (auto refusal = state_->auth->check(view(header.target()), view(header[http::field::cookie]),
                                           view(header[http::field::authorization]))) {
      if (parser_->is_done()) return answer(std::move(*refusal), header.method() == http::verb::head);
      return answer_and_close(std::move(*refusal));
    }
    if (websocket::is_upgrade(header)) return upgrade();
    if (parser_->is_done()) return dispatch();
    receive_body();
  }

  void receive_body() {
    auto& header = parser_->get();
    // A body that could never fit is refused before it is sent; others take their share of the
    // budget as their bytes arrive, so a client that declares much and sends little holds little.
    if (parser_->content_length().value_or(0) > state_->limits.body_budget_bytes) {
      return answer_and_close(error_response(503, busy_text()));
    }
    body_.emplace(state_);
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
    read_body_part();
  }

  void read_body_part() {
    http::async_read_some(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::on_body_part, shared_from_this()));
  }

  void on_body_part(beast::error_code ec, std::size_t) {
    if (!ec) {
      if (!body_->grow_to(parser_->get().body().size())) {
        stream_.expires_never();
        body_.reset();
        return answer_and_close(error_response(503, busy_text()));
      }
      if (!parser_->is_done()) return read_body_part();
    }
    on_body(ec);
  }

  void on_body(beast::error_code ec) {
    stream_.expires_never();
    body_.reset();
    if (ec == http::error::body_limit) return answer_and_close(error_response(413, body_too_large_text()));
    if (client_gone(ec)) return shut();
    // A broken chunked framing and the like: the client is still there to read why.
    if (ec) return answer_and_close(error_response(400, "неверный запрос: тело запроса повреждено"));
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
    r.cookie = std::string(message[http::field::cookie]);
    r.authorization = std::string(message[http::field::authorization]);
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) r.client = peer.address().to_string();
    r.if_match = std::string(message[http::field::if_match]);
    r.accept_encoding = std::string(message[http::field::accept_encoding]);
    r.body = std::move(message.body());
    return r;
  }

  void dispatch() {
    if (closed_by_server_) return shut();
    const bool head = parser_->get().method() == http::verb::head;
    if (state_->stopping) return answer(error_response(503, stopping_text()), head, true);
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
      return receive_body();
    }
    if (!same_origin(view(header[http::field::origin]), view(header[http::field::host])) ||
        beast::iequals(header["Sec-Fetch-Site"], "cross-site")) {
      return answer_and_close(error_response(403, "запрос с чужого источника отклонён"));
    }
    active_.reset();
    handed_over_ = true;
    state_->remove(id_);
    id_ = 0;
    start_live_session(std::move(stream_), state_, client_, std::move(parser_->release().base()));
  }

  void answer(Response r, bool head, bool close_after = false) {
    auto& message = parser_->get();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status),
                                                                   message.version());
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    for (auto& [name, value] : r.headers) res->set(name, value);
    encode(r, message[http::field::accept_encoding], *res);
    const std::size_t size = r.body.size();
    if (!head) res->body() = std::move(r.body);
    const bool keep = !close_after && message.keep_alive() && !state_->stopping;
    res->keep_alive(keep);
    res->content_length(size);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      self->on_write(ec, keep);
    });
  }

  // A large enough text goes gzip-coded to a client that takes it: the bootstrap of a home with
  // thousands of devices shrinks tenfold, which a phone on a weak network feels. Whether or not
  // this client takes it, a cache must know that the answer depends on the header.
  static void encode(Response& r, beast::string_view accept_encoding, http::response<http::string_body>& res) {
    if (res.count(http::field::content_encoding) > 0) return;
    if (!r.gzipped && !worth_compressing(r.content_type, r.body.size())) return;
    res.set(http::field::vary, "Accept-Encoding");
    if (!accepts_gzip(view(accept_encoding))) return;
    if (r.gzipped) {
      r.body = *r.gzipped;
    } else {
      std::string coded = gzip(r.body, kFastLevel);
      if (coded.empty()) return;  // zlib could not: the plain body still serves
      r.body = std::move(coded);
    }
    res.set(http::field::content_encoding, "gzip");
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
  std::optional<http::request_parser<ReceivedBody>> parser_;
  std::optional<ActiveRequest> active_;
  std::optional<BodyReservation> body_;
  Timer idle_timer_;
  std::shared_ptr<ServerState> state_;
  const std::string client_;  // the address, for the per-client cap
  std::uint64_t id_ = 0;
  bool closed_by_server_ = false;
  bool handed_over_ = false;  // stream_ now belongs to a live session
  std::optional<std::stop_source> cancel_;  // the running work-pool handler's, if any
};

}  // namespace

void start_http_session(tcp::socket&& socket, std::shared_ptr<ServerState> state, std::string client) {
  std::make_shared<HttpSession>(std::move(socket), std::move(state), std::move(client))->run();
}

}  // namespace dororiruvi::web
