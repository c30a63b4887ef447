// The MQTT session over one broker connection after another: packets in and out, keep-alive,
// acknowledgements, reconnection with back-off. The byte stream under it is in stream.cpp.

#include "mqtt/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "mqtt/packet.h"
#include "stream.h"

namespace dororiruvi::mqtt {
namespace {

namespace asio = boost::asio;
using detail::ErrorCode;
using detail::Stream;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadInitial = 16 * 1024;
constexpr std::size_t kKeepBuffer = 1024 * 1024;  // larger buffers are given back once idle
// A broker that stops reading keeps everything we send in our queue until the ping time-out
// closes the connection: commands beyond this many bytes waiting are refused at once instead,
// so a stalled connection cannot grow memory without end.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr char kQueueFull[] = "очередь отправки брокеру переполнена (больше 4 МБ): брокер не принимает данные";
constexpr std::chrono::milliseconds kStopGrace{250};

Error closed_error(std::string text) { return Error(std::move(text), ErrorKind::Closed); }

// A timer on the strand: Asio's, or the test clock's when the options carry one. Strand only;
// `serial` tells a clock firing that a cancel or a new start overtook.
struct StrandTimer {
  explicit StrandTimer(const detail::Strand& strand) : asio(strand) {}
  asio::steady_timer asio;
  std::uint64_t serial = 0;
  std::uint64_t clock_id = 0;
};

// What the shared state between callers and the strand looks like is described at Client.
class ClientImpl final : public Client {
 public:
  ClientImpl(asio::io_context& io, ClientOptions options, ClientHandlers handlers)
      : io_(io),
        strand_(asio::make_strand(io)),
        options_(std::move(options)),
        handlers_(std::move(handlers)),
        connect_timer_(strand_),
        keepalive_timer_(strand_),
        retry_timer_(strand_),
        goodbye_timer_(strand_) {
    rbuf_.resize(kReadInitial);
    backoff_ = options_.reconnect_min_delay;
  }

  void start() override {
    asio::post(strand_, [self = self()] { self->begin_attempt(); });
  }

  void stop() override { stop_and_wait(std::chrono::milliseconds(0)); }

  void disconnect(std::chrono::milliseconds grace) override { stop_and_wait(grace); }

  bool connected() const override {
    std::lock_guard lock(mu_);
    return link_up_;
  }

  void publish(std::string_view topic, std::string_view payload, Qos qos, Retain retain,
               Completion done) override {
    auto q = static_cast<std::uint8_t>(qos);
    std::unique_lock lock(mu_);
    if (!link_up_) {
      lock.unlock();
      return finish(done, std::unexpected(closed_error("нет связи с брокером")));
    }
    if (queue_full_locked(topic.size() + payload.size())) {
      lock.unlock();
      return finish(done, fail(kQueueFull));
    }
    std::uint16_t id = 0;
    if (q > 0) {
      id = next_id_locked();
      if (id == 0) {
        lock.unlock();
        return finish(done, fail("слишком много неподтверждённых пакетов MQTT"));
      }
    }
    if (auto r = encode_publish(wqueue_, topic, payload, q, retain == Retain::Yes, id); !r) {
      lock.unlock();
      return finish(done, std::move(r));
    }
    if (q > 0) add_pending_locked(id, PacketType::Puback, std::move(done));
    bool kick = send_now_or_schedule_locked();
    lock.unlock();
    if (kick) post_flush();
    if (q == 0) finish(done, {});
  }

  void subscribe(std::string_view filter, Qos qos, Completion done) override {
    request(PacketType::Suback, std::move(done), [&](std::string& out, std::uint16_t id) {
      return encode_subscribe(out, id, {{filter, static_cast<std::uint8_t>(qos)}});
    });
  }

  void unsubscribe(std::string_view filter, Completion done) override {
    request(PacketType::Unsuback, std::move(done), [&](std::string& out, std::uint16_t id) {
      return encode_unsubscribe(out, id, {filter});
    });
  }

  Result<void> publish_and_wait(std::string_view topic, std::string_view payload, Qos qos,
                                Retain retain, std::chrono::milliseconds timeout) override {
    return wait_for(timeout, [&](Completion done) { publish(topic, payload, qos, retain, std::move(done)); });
  }

  Result<void> subscribe_and_wait(std::string_view filter, Qos qos,
                                  std::chrono::milliseconds timeout) override {
    return wait_for(timeout, [&](Completion done) { subscribe(filter, qos, std::move(done)); });
  }

 private:
  enum class Phase { Idle, Connecting, AwaitConnack, Connected };

  struct Pending {
    PacketType answer;
    Completion done;
  };

  std::shared_ptr<ClientImpl> self() {
    return std::static_pointer_cast<ClientImpl>(shared_from_this());
  }

  // `wait_goodbye` > 0: also wait that long for the DISCONNECT to leave and the connection to
  // close, which an io thread cannot do without stalling the loop that does it.
  void stop_and_wait(std::chrono::milliseconds wait_goodbye) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      link_up_ = false;
    }
    asio::post(strand_, [self = self()] { self->do_stop(); });
    // After stop() no handler runs: wait for one that is running now, unless it is our caller.
    if (!strand_.running_in_this_thread()) {
      std::unique_lock lock(call_mu_);
      call_cv_.wait(lock, [&] { return calls_ == 0; });
    }
    if (wait_goodbye.count() > 0 && !io_.get_executor().running_in_this_thread()) {
      // The strand closes the connection by kStopGrace at the latest; the margin covers a
      // loop that is busy elsewhere, and a loop that no longer runs is not waited for longer.
      std::unique_lock lock(call_mu_);
      call_cv_.wait_for(lock, std::max(wait_goodbye, kStopGrace) + std::chrono::milliseconds(250),
                        [&] { return goodbye_done_; });
    }
  }

  static void finish(Completion& done, Result<void> result) {
    if (done) done(std::move(result));
  }

  template <class Start>
  Result<void> wait_for(std::chrono::milliseconds timeout, Start start) {
    if (io_.get_executor().running_in_this_thread()) {
      return fail("ожидание ответа брокера на потоке ввода-вывода недопустимо");
    }
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Result<void> result;
    };
    auto w = std::make_shared<Waiter>();
    start([w](Result<void> r) {
      std::lock_guard lock(w->mu);
      w->result = std::move(r);
      w->done = true;
      w->cv.notify_all();
    });
    std::unique_lock lock(w->mu);
    if (!w->cv.wait_for(lock, timeout, [&] { return w->done; })) {
      return fail("брокер не ответил вовремя", ErrorKind::Timeout);
    }
    return w->result;
  }

  template <class Encode>
  void request(PacketType answer, Completion done, Encode encode) {
    std::unique_lock lock(mu_);
    if (!link_up_) {
      lock.unlock();
      return finish(done, std::unexpected(closed_error("нет связи с брокером")));
    }
    if (queue_full_locked(0)) {
      lock.unlock();
      return finish(done, fail(kQueueFull));
    }
    std::uint16_t id = next_id_locked();
    if (id == 0) {
      lock.unlock();
      return finish(done, fail("слишком много неподтверждённых пакетов MQTT"));
    }
    if (auto r = encode(wqueue_, id); !r) {
      lock.unlock();
      return finish(done, std::move(r));
    }
    add_pending_locked(id, answer, std::move(done));
    bool kick = send_now_or_schedule_locked();
    lock.unlock();
    if (kick) post_flush();
  }

  // One request always fits into an empty queue, whatever its size.
  bool queue_full_locked(std::size_t adding) const {
    return !wqueue_.empty() && wqueue_.size() + adding > kMaxQueuedBytes;
  }

  // A request waits for its answer in a node of pending_, taken from the spare ones when there
  // are any: a command then needs no memory of its own.
  void add_pending_locked(std::uint16_t id, PacketType answer, Completion done) {
    if (spare_.empty()) {
      pending_.emplace(id, Pending{answer, std::move(done)});
      return;
    }
    PendingMap::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = id;
    node.mapped() = Pending{answer, std::move(done)};
    pending_.insert(std::move(node));
  }

  // Packet ids in use are the keys of pending_; 0 when all 65535 are taken.
  std::uint16_t next_id_locked() {
    for (int i = 0; i < 65535; ++i) {
      if (++next_id_ == 0) next_id_ = 1;
      if (!pending_.contains(next_id_)) return next_id_;
    }
    return 0;
  }

  // True when the caller must start a flush: nothing is being written or about to be.
  bool schedule_write_locked() {
    if (write_scheduled_) return false;
    write_scheduled_ = true;
    return true;
  }

  // A request made off the strand while nothing is being written goes straight to the socket
  // from the caller's thread: handing it to the loop thread first would cost a wake-up and a
  // context switch per command, more than the send itself. Only what the kernel takes at once
  // leaves this way; the rest, and everything while a write is in flight, goes through flush,
  // so the bytes keep their order. direct_fd_ is cleared under mu_ before the socket closes, so
  // a send never reaches a descriptor that was closed and reused. A request made on the strand
  // inside a read batch waits for the batch's end, which writes everything the batch's messages
  // queued, and their acknowledgements, in one send.
  bool send_now_or_schedule_locked() {
    if (write_scheduled_) return false;
    if (strand_.running_in_this_thread()) {
      write_scheduled_ = true;
      return !reading_;
    }
    if (direct_fd_ >= 0 && send_direct_locked(direct_fd_, wqueue_)) return false;
    // A partial send or a full socket buffer: the loop writes the rest. A failed send is left
    // to the loop as well, whose write fails in turn and closes the connection.
    write_scheduled_ = true;
    return true;
  }

  // Writes what the kernel takes at once from the front of `bytes`; true when all of it went.
  bool send_direct_locked(int fd, std::string& bytes) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.erase(0, static_cast<std::size_t>(n));
    sends_.fetch_add(1, std::memory_order_relaxed);
    return bytes.empty();
  }

  void post_flush() {
    asio::post(strand_, [self = self()] { self->flush(); });
  }

  // --- everything below runs on the strand ---

  void begin_attempt() {
    if (is_stopped()) return;
    ++gen_;
    phase_ = Phase::Connecting;
    attempt_at_ = now();
    if (ever_connected_) callout(handlers_.on_reconnecting);
    if (is_stopped()) return;
    if (auto c = Stream::create(strand_, options_); !c) {
      return close_connection(c.error());
    } else {
      conn_ = std::move(*c);
    }
    auto gen = gen_;
    arm(connect_timer_, options_.connect_timeout, [gen](ClientImpl& self) {
      if (gen != self.gen_) return;
      self.close_connection(Error("таймаут подключения к брокеру", ErrorKind::Timeout));
    });
    Stream::open(conn_, strand_, options_, [self = self(), gen](Result<void> opened) {
      if (gen != self->gen_) return;
      if (!opened) return self->close_connection(opened.error());
      self->on_stream_ready();
    });
  }

  // The steady reading of the test clock when the options carry one.
  SteadyClock::time_point now() const {
    return options_.clock != nullptr ? options_.clock->steady_now() : SteadyClock::now();
  }

  // `fire` runs on the strand once `delay` has passed, unless the timer is disarmed or armed
  // again first. It is called with the client, which a pending Asio timer keeps alive; the test
  // clock holds it weakly, so a client whose loop was stopped before it could disarm its timers
  // still goes with the loop.
  template <class Fire>
  void arm(StrandTimer& t, std::chrono::milliseconds delay, Fire fire) {
    if (options_.clock == nullptr) {
      t.asio.expires_after(delay);
      t.asio.async_wait(asio::bind_executor(strand_, [self = self(), fire = std::move(fire)](ErrorCode ec) {
        if (!ec) fire(*self);
      }));
      return;
    }
    disarm(t);
    const std::uint64_t serial = t.serial;
    // The clock fires on the thread that moves it; the strand runs the rest.
    t.clock_id = options_.clock->call_at(now() + delay, [weak = weak_from_this(), &t, serial, fire = std::move(fire)] {
      auto self = std::static_pointer_cast<ClientImpl>(weak.lock());
      if (!self) return;
      asio::post(self->strand_, [self, &t, serial, fire] {
        if (t.serial != serial) return;
        t.clock_id = 0;
        fire(*self);
      });
    });
  }

  void disarm(StrandTimer& t) {
    if (options_.clock == nullptr) {
      t.asio.cancel();
      return;
    }
    ++t.serial;
    if (t.clock_id != 0) options_.clock->cancel(std::exchange(t.clock_id, 0));
  }

  void on_stream_ready() {
    phase_ = Phase::AwaitConnack;
    ConnectFields f;
    f.client_id = options_.client_id;
    f.has_username = !options_.username.empty();
    f.username = options_.username;
    // An empty password is no password: some brokers refuse an empty field they were not
    // configured to expect.
    f.has_password = f.has_username && !options_.password.empty();
    f.password = options_.password;
    f.clean_session = true;
    f.keep_alive_s = static_cast<std::uint16_t>(std::min<std::int64_t>(options_.keep_alive.count(), 65535));
    {
      std::lock_guard lock(mu_);
      wqueue_.clear();
      if (auto r = encode_connect(wqueue_, f); !r) {
        // Only an over-long id or credential gets here; retrying would not help, but the
        // error reaches the status either way.
        write_scheduled_ = false;
        asio::post(strand_, [self = self(), gen = gen_, err = r.error()] {
          if (gen == self->gen_) self->close_connection(err);
        });
        return;
      }
      write_scheduled_ = true;
    }
    flush();
    read();
  }

  void flush() {
    if (phase_ == Phase::Idle || phase_ == Phase::Connecting || !wflight_.empty()) {
      // Not connected (the queue was cleared with the connection), or a write is in flight
      // and its completion will come back here.
      if (phase_ == Phase::Idle || phase_ == Phase::Connecting) {
        std::lock_guard lock(mu_);
        wqueue_.clear();
        write_scheduled_ = false;
      }
      return;
    }
    // On a plain socket what the kernel takes at once leaves here: a write through the loop
    // would cost a completion handler and another turn of the loop per batch.
    const int plain_fd = conn_->plain_fd();
    {
      std::lock_guard lock(mu_);
      if (!wqueue_.empty()) {
        last_send_ = now();
        if (plain_fd >= 0) send_direct_locked(plain_fd, wqueue_);
      }
      if (wqueue_.empty()) {
        write_scheduled_ = false;
      } else {
        wflight_.swap(wqueue_);
      }
    }
    if (wflight_.empty()) {
      // The goodbye is out; the grace timer still bounds the wait for the broker's close.
      if (closing_) conn_->end_after_goodbye(asio::bind_executor(strand_, [conn = conn_](ErrorCode) {}));
      return;
    }
    auto done = asio::bind_executor(strand_, [self = self(), gen = gen_, conn = conn_](ErrorCode ec, std::size_t) {
      if (gen != self->gen_) return;
      if (ec) {
        return self->close_connection(Error(textf("запись в соединение с брокером: %s", ec.message())));
      }
      self->wflight_.clear();
      if (self->wflight_.capacity() > kKeepBuffer) std::string().swap(self->wflight_);
      self->flush();
    });
    conn_->async_write(asio::buffer(wflight_), std::move(done));
  }

  void read() {
    if (rbuf_.size() - rlen_ < kReadChunk) rbuf_.resize(rbuf_.size() + std::max(kReadChunk, rbuf_.size() / 2));
    auto done = asio::bind_executor(strand_, [self = self(), gen = gen_, conn = conn_](ErrorCode ec, std::size_t n) {
      if (gen != self->gen_) return;
      self->on_read(ec, n);
    });
    conn_->async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_), std::move(done));
  }

  void on_read(ErrorCode ec, std::size_t n) {
    if (ec) {
      if (detail::is_orderly_close(ec)) {
        return close_connection(closed_error("брокер закрыл соединение"));
      }
      return close_connection(closed_error(textf("чтение из соединения с брокером: %s", ec.message())));
    }
    rlen_ += n;
    const auto sends_before = sends_.load(std::memory_order_relaxed);
    // One entry for the whole batch of messages this read brought, not one per message.
    CalloutScope scope(*this);
    ReadingScope reading(*this);
    auto gen = gen_;
    std::size_t off = 0;
    std::size_t need = 0;
    bool acks = false;
    while (off < rlen_) {
      if (skip_left_ > 0) {
        std::size_t k = std::min(skip_left_, rlen_ - off);
        off += k;
        skip_left_ -= k;
        continue;
      }
      std::string_view rest(rbuf_.data() + off, rlen_ - off);
      Decoded d = decode_packet(rest, packet_);
      if (d.status == DecodeStatus::Oversize) {
        // Its head is at most 64 KiB; the body goes by as it arrives, never buffered whole.
        Decoded head = decode_publish_head(rest, packet_);
        if (head.status == DecodeStatus::NeedMore) break;
        if (head.status == DecodeStatus::Complete) {
          if (!skip_oversize(packet_, d.size, acks) || gen != gen_) return;
          off += head.size;
          skip_left_ = d.size - head.size;
          continue;
        }
        d = head;
      }
      if (d.status == DecodeStatus::Malformed) {
        return close_connection(Error("ошибка протокола MQTT: " + d.error, ErrorKind::Invalid));
      }
      if (d.status == DecodeStatus::NeedMore) {
        need = d.size;
        break;
      }
      off += d.size;
      if (!handle(packet_, acks) || gen != gen_) return;
    }
    // The acknowledgements and whatever the batch's messages asked to send leave together.
    bool queued;
    {
      std::lock_guard lock(mu_);
      queued = !wqueue_.empty();
      if (queued) write_scheduled_ = true;
    }
    if (queued) flush();
    // Data we sent carried the ACK of what we read. Otherwise ACK at once: a broker that runs
    // with Nagle on holds its next packet until our delayed ACK, 40 ms a round trip.
    if (sends_.load(std::memory_order_relaxed) == sends_before) conn_->quickack();
    if (off > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + off, rlen_ - off);
      rlen_ -= off;
    }
    if (need > rbuf_.size()) {
      rbuf_.resize(need);
    } else if (rbuf_.size() > kKeepBuffer && rlen_ < kReadInitial && need == 0) {
      std::vector<char> small(kReadInitial);
      std::memcpy(small.data(), rbuf_.data(), rlen_);
      rbuf_.swap(small);
    }
    read();
  }

  // Acts on one packet from the broker. False when it closed the connection.
  bool handle(const Packet& p, bool& acks) {
    auto protocol_error = [&](std::string_view what) {
      close_connection(Error(textf("ошибка протокола MQTT: %s", what), ErrorKind::Invalid));
      return false;
    };
    switch (p.type) {
      case PacketType::Connack:
        if (phase_ != Phase::AwaitConnack) return protocol_error("лишний CONNACK");
        if (p.return_code != 0) {
          close_connection(Error(connack_error_text(p.return_code)));
          return false;
        }
        on_connack();
        return true;
      case PacketType::Publish: {
        if (phase_ != Phase::Connected) return protocol_error("PUBLISH до CONNACK");
        bool deliver = true;
        if (p.qos == 1) {
          queue_ack(PacketType::Puback, p.packet_id);
          acks = true;
        } else if (p.qos == 2) {
          // Delivered on first receipt; a retransmission before PUBREL is answered again but
          // not delivered twice.
          if (std::find(qos2_ids_.begin(), qos2_ids_.end(), p.packet_id) != qos2_ids_.end()) {
            deliver = false;
          } else {
            qos2_ids_.push_back(p.packet_id);
          }
          queue_ack(PacketType::Pubrec, p.packet_id);
          acks = true;
        }
        if (deliver && delivering_ && handlers_.on_message) {
          handlers_.on_message(Message{p.topic, p.payload, p.qos, p.retain});
        }
        return true;
      }
      case PacketType::Pubrel:
        std::erase(qos2_ids_, p.packet_id);
        queue_ack(PacketType::Pubcomp, p.packet_id);
        acks = true;
        return true;
      case PacketType::Puback:
      case PacketType::Suback:
      case PacketType::Unsuback: {
        Completion done;
        bool mismatch = false;
        {
          std::lock_guard lock(mu_);
          auto it = pending_.find(p.packet_id);
          if (it == pending_.end()) return true;  // nothing waits for it any more
          if (it->second.answer != p.type) {
            mismatch = true;
          } else {
            done = std::move(it->second.done);
            PendingMap::node_type node = pending_.extract(it);
            if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
          }
        }
        if (mismatch) return protocol_error("ответ другого типа на запрос");
        Result<void> result;
        if (p.type == PacketType::Suback && static_cast<std::uint8_t>(p.suback_codes[0]) == kSubackFailure) {
          result = fail("брокер отклонил подписку");
        }
        if (done) done(std::move(result));
        return true;
      }
      case PacketType::Pingresp:
        ping_outstanding_ = false;
        return true;
      default:
        return protocol_error(textf("неожиданный пакет типа %d", static_cast<int>(p.type)));
    }
  }

  // An oversize PUBLISH is answered like any other, so the broker does not send it again, and
  // reported instead of delivered. False when it closed the connection.
  bool skip_oversize(const Packet& p, std::size_t size, bool& acks) {
    if (phase_ != Phase::Connected) {
      close_connection(Error("ошибка протокола MQTT: PUBLISH до CONNACK", ErrorKind::Invalid));
      return false;
    }
    if (p.qos == 1) {
      queue_ack(PacketType::Puback, p.packet_id);
      acks = true;
    } else if (p.qos == 2) {
      if (std::find(qos2_ids_.begin(), qos2_ids_.end(), p.packet_id) == qos2_ids_.end()) {
        qos2_ids_.push_back(p.packet_id);
      }
      queue_ack(PacketType::Pubrec, p.packet_id);
      acks = true;
    }
    if (delivering_ && handlers_.on_oversize) handlers_.on_oversize(p.topic, size);
    return true;
  }

  void queue_ack(PacketType type, std::uint16_t id) {
    std::lock_guard lock(mu_);
    encode_ack(wqueue_, type, id);
  }

  void on_connack() {
    disarm(connect_timer_);
    phase_ = Phase::Connected;
    ever_connected_ = true;
    connected_at_ = now();
    ping_outstanding_ = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      link_up_ = true;
      direct_fd_ = conn_->plain_fd();
    }
    arm_keepalive();
    callout(handlers_.on_connected);
  }

  std::chrono::milliseconds keepalive_tick() const {
    auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(options_.keep_alive) / 4;
    return std::max(quarter, std::chrono::milliseconds(50));
  }

  void arm_keepalive() {
    if (options_.keep_alive.count() <= 0) return;
    arm(keepalive_timer_, keepalive_tick(), [gen = gen_](ClientImpl& self) {
      if (gen == self.gen_) self.on_keepalive();
    });
  }

  void on_keepalive() {
    const auto now = this->now();
    if (ping_outstanding_) {
      if (now - ping_sent_ >= options_.ping_timeout) {
        return close_connection(Error("брокер не отвечает на PINGREQ", ErrorKind::Timeout));
      }
    } else if (now - last_send_ >= std::chrono::duration_cast<std::chrono::milliseconds>(options_.keep_alive) * 3 / 4) {
      bool kick;
      {
        std::lock_guard lock(mu_);
        encode_empty(wqueue_, PacketType::Pingreq);
        kick = schedule_write_locked();
      }
      ping_outstanding_ = true;
      ping_sent_ = now;
      if (kick) flush();
    }
    arm_keepalive();
  }

  void do_stop() {
    disarm(retry_timer_);
    if (phase_ != Phase::Connected) {
      return close_connection(closed_error("клиент MQTT остановлен"));
    }
    // Say goodbye after whatever is queued, but give it only a moment.
    closing_ = true;
    bool kick;
    {
      std::lock_guard lock(mu_);
      encode_empty(wqueue_, PacketType::Disconnect);
      kick = schedule_write_locked();
    }
    disarm(keepalive_timer_);
    // Real time whatever the clock: a stop must end the connection also in a test that no
    // longer moves its clock.
    goodbye_timer_.expires_after(kStopGrace);
    goodbye_timer_.async_wait(asio::bind_executor(strand_, [self = self(), gen = gen_](ErrorCode ec) {
      if (ec || gen != self->gen_) return;
      self->close_connection(closed_error("клиент MQTT остановлен"));
    }));
    if (kick) flush();
  }

  void close_connection(const Error& err) {
    {
      std::lock_guard lock(mu_);
      direct_fd_ = -1;
    }
    bool was_connected = phase_ == Phase::Connected;
    if (phase_ == Phase::Idle && !closing_) {
      fail_pending(err);
      return;
    }
    ++gen_;
    phase_ = Phase::Idle;
    closing_ = false;
    if (conn_) conn_->close();
    conn_.reset();
    disarm(connect_timer_);
    disarm(keepalive_timer_);
    goodbye_timer_.cancel();
    rlen_ = 0;
    skip_left_ = 0;
    wflight_.clear();
    qos2_ids_.clear();
    ping_outstanding_ = false;
    bool stopped = fail_pending(err);
    if (stopped) return;
    if (was_connected) {
      callout(handlers_.on_connection_lost, err);
      if (now() - connected_at_ >= options_.stable_after) {
        backoff_ = options_.reconnect_min_delay;
        schedule_attempt(std::chrono::milliseconds(0));
      } else {
        schedule_attempt(next_backoff());
      }
    } else if (ever_connected_) {
      schedule_attempt(next_backoff());
    } else {
      callout(handlers_.on_connect_failed, err);
      schedule_attempt(options_.first_retry_interval);
    }
  }

  std::chrono::milliseconds next_backoff() {
    auto delay = backoff_;
    backoff_ = std::min(backoff_ * 2, options_.reconnect_max_delay);
    return delay;
  }

  // Fails every waiting completion; true when the client is stopped (whose goodbye is then over).
  bool fail_pending(const Error& err) {
    std::unordered_map<std::uint16_t, Pending> orphans;
    bool stopped;
    {
      std::lock_guard lock(mu_);
      link_up_ = false;
      wqueue_.clear();
      write_scheduled_ = false;
      orphans.swap(pending_);
      stopped = stopped_;
    }
    if (!orphans.empty()) {
      Error lost = stopped ? closed_error("клиент MQTT остановлен")
                           : closed_error("соединение с брокером разорвано: " + err.text());
      for (auto& [id, p] : orphans) {
        if (p.done) p.done(std::unexpected(lost));
      }
    }
    if (stopped) {
      {
        std::lock_guard lock(call_mu_);
        goodbye_done_ = true;
      }
      call_cv_.notify_all();
    }
    return stopped;
  }

  // Never two attempts within reconnect_min_delay of each other, whatever the back-off says.
  void schedule_attempt(std::chrono::milliseconds delay) {
    auto floor = std::chrono::duration_cast<std::chrono::milliseconds>(
        attempt_at_ + options_.reconnect_min_delay - now());
    delay = std::max(delay, floor);
    if (delay.count() <= 0) {
      asio::post(strand_, [self = self(), gen = gen_] {
        if (gen == self->gen_) self->begin_attempt();
      });
      return;
    }
    arm(retry_timer_, delay, [gen = gen_](ClientImpl& self) {
      if (gen == self.gen_) self.begin_attempt();
    });
  }

  // Marks a read batch, whose end writes what its messages queued (send_now_or_schedule_locked).
  struct ReadingScope {
    explicit ReadingScope(ClientImpl& c) : client(c) { client.reading_ = true; }
    ~ReadingScope() { client.reading_ = false; }
    ReadingScope(const ReadingScope&) = delete;
    ReadingScope& operator=(const ReadingScope&) = delete;
    ClientImpl& client;
  };

  bool is_stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Handlers are called only between enter_callout() and leave_callout(), so stop() can wait
  // until none runs. enter fails once stopped.
  bool enter_callout() {
    std::lock_guard lock(call_mu_);
    if (stopped_) return false;
    ++calls_;
    return true;
  }
  void leave_callout() {
    std::lock_guard lock(call_mu_);
    if (--calls_ == 0) call_cv_.notify_all();
  }

  struct CalloutScope {
    explicit CalloutScope(ClientImpl& c) : client(c), entered(c.enter_callout()) {
      client.delivering_ = entered;
    }
    ~CalloutScope() {
      client.delivering_ = false;
      if (entered) client.leave_callout();
    }
    CalloutScope(const CalloutScope&) = delete;
    CalloutScope& operator=(const CalloutScope&) = delete;
    ClientImpl& client;
    bool entered;
  };

  template <class F, class... Args>
  void callout(const F& handler, const Args&... args) {
    if (!handler || !enter_callout()) return;
    struct Leave {
      ClientImpl& c;
      ~Leave() { c.leave_callout(); }
    } leave{*this};
    handler(args...);
  }

  asio::io_context& io_;
  detail::Strand strand_;
  const ClientOptions options_;
  const ClientHandlers handlers_;

  // Strand only.
  std::shared_ptr<Stream> conn_;  // this attempt's stream; none between attempts
  StrandTimer connect_timer_;
  StrandTimer keepalive_timer_;
  StrandTimer retry_timer_;
  asio::steady_timer goodbye_timer_;  // bounds the wait for the broker's close after DISCONNECT
  std::uint64_t gen_ = 0;  // bumped per attempt and per close; stale completions compare it
  Phase phase_ = Phase::Idle;
  bool ever_connected_ = false;
  bool closing_ = false;
  std::chrono::milliseconds backoff_{0};
  SteadyClock::time_point attempt_at_{};
  SteadyClock::time_point connected_at_{};
  std::vector<char> rbuf_;
  std::size_t rlen_ = 0;
  std::size_t skip_left_ = 0;  // bytes of an oversize PUBLISH still to pass over
  Packet packet_;
  std::string wflight_;
  std::vector<std::uint16_t> qos2_ids_;
  SteadyClock::time_point last_send_{};
  SteadyClock::time_point ping_sent_{};
  bool ping_outstanding_ = false;
  bool delivering_ = false;  // inside a read batch that may call on_message
  bool reading_ = false;     // inside a read batch at all

  // Handlers in progress, guarded by call_mu_ (see enter_callout).
  std::mutex call_mu_;
  std::condition_variable call_cv_;
  int calls_ = 0;
  bool goodbye_done_ = false;  // stopped and the connection closed

  // State below is shared with callers and protected by mu_.
  mutable std::mutex mu_;
  std::atomic<bool> stopped_{false};  // written under mu_, read without it on the hot path
  bool link_up_ = false;          // CONNACK accepted and not closed since
  bool write_scheduled_ = false;  // a flush is posted or a write is in flight
  std::string wqueue_;
  using PendingMap = std::unordered_map<std::uint16_t, Pending>;
  PendingMap pending_;
  static constexpr std::size_t kSpareNodes = 32;
  std::vector<PendingMap::node_type> spare_;  // answered nodes kept for the next requests
  std::uint16_t next_id_ = 0;
  int direct_fd_ = -1;  // the plain TCP socket while connected, for send_now_or_schedule_locked
  std::atomic<std::uint64_t> sends_{0};  // direct sends, counted under mu_
};

}  // namespace

std::shared_ptr<Client> Client::create(boost::asio::io_context& io, ClientOptions options,
                                       ClientHandlers handlers) {
  return std::make_shared<ClientImpl>(io, std::move(options), std::move(handlers));
}

std::string connack_error_text(std::uint8_t return_code) {
  switch (return_code) {
    case 1:
      return "отказ брокера: неподдерживаемая версия протокола";
    case 2:
      return "отказ брокера: идентификатор клиента отклонён";
    case 3:
      return "отказ брокера: сервер недоступен";
    case 4:
      return "отказ брокера: неверное имя пользователя или пароль";
    case 5:
      // mosquitto answers a wrong password with this code too, so the hint names both.
      return "отказ брокера: нет прав на подключение (проверьте имя пользователя и пароль)";
    default:
      return textf("отказ брокера: код %d", return_code);
  }
}

}  // namespace dororiruvi::mqtt
