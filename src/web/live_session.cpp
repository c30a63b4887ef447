#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/timer.h"
#include "web/server_state.h"

namespace dororiruvi::web {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr auto kLiveWriteTimeout = 5s;
constexpr auto kLivePingEvery = 20s;
constexpr std::size_t kLiveMessageLimit = 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// The live channel: the hub's events, one text message each, and a ping every 20 s. One write
// in flight; a write that has not finished after 5 s drops the client. What the client sends
// is read and thrown away.
//
// Thread rule: everything but close() runs on the connection's strand. sub_mu_ guards sub_ and
// closing_, so the subscription is cancelled exactly once, by whoever gets there first.
class LiveSession : public Connection, public std::enable_shared_from_this<LiveSession> {
 public:
  LiveSession(beast::tcp_stream&& stream, std::shared_ptr<ServerState> state, std::string client)
      : ws_(std::move(stream)),
        ping_timer_(ws_.get_executor(), state->limits.clock),
        write_timer_(ws_.get_executor(), state->limits.clock),
        due_timer_(ws_.get_executor()),
        state_(std::move(state)),
        client_(std::move(client)) {}

  ~LiveSession() override {
    cancel_subscription();
    state_->remove(id_);
  }

  void run(http::request<http::string_body> request) {
    id_ = state_->add(weak_from_this(), client_);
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

  void close(CloseScope) override {
    // A live channel is never a request in progress: every scope reaches it.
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
    ping_timer_.start(kLivePingEvery, [self = shared_from_this()] {
      if (self->closed_) return;
      self->ping_due_ = true;
      self->pump();
      self->arm_ping();
    });
  }

  // Starts the next write when none is in flight. Events are taken from the hub's queue only
  // when the local batch is empty, so a slow client holds at most two batches and the hub's
  // queue drops the rest, or, for device values, keeps only the latest of each.
  void pump() {
    if (closed_ || writing_ || !queue_) return;
    if (!ping_due_ && pending_.empty()) {
      for (auto& event : queue_->drain()) pending_.push_back(std::move(event));
      if (pending_.empty()) arm_due();
    }
    if (!ping_due_ && pending_.empty()) {
      if (queue_->closed()) close_now();
      return;
    }
    writing_ = true;
    const std::uint64_t seq = ++write_seq_;
    write_timer_.start(kLiveWriteTimeout, [self = shared_from_this(), seq] {
      if (!self->writing_ || self->write_seq_ != seq) return;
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

  // A value held back for its turn (at most 20 a second per property) goes out when it comes.
  void arm_due() {
    const auto due = queue_->next_due();
    if (!due || (due_armed_ && due_at_ <= *due)) return;
    due_armed_ = true;
    due_at_ = *due;
    due_timer_.expires_at(*due);
    due_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;  // aborted: re-armed for an earlier time, or closing
      self->due_armed_ = false;
      self->pump();
    });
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
    due_timer_.cancel();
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
  Timer ping_timer_;
  Timer write_timer_;
  // On the event queue's own clock, which stamps the held values.
  net::steady_timer due_timer_;
  std::shared_ptr<ServerState> state_;
  const std::string client_;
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
  bool due_armed_ = false;
  app::EventQueue::Clock::time_point due_at_{};
};

}  // namespace

void start_live_session(beast::tcp_stream&& stream, std::shared_ptr<ServerState> state, std::string client,
                        http::request_header<> request) {
  std::make_shared<LiveSession>(std::move(stream), std::move(state), std::move(client))
      ->run(http::request<http::string_body>(std::move(request)));
}

}  // namespace dororiruvi::web
