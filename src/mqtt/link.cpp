#include "mqtt/link.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "mqtt/client.h"
#include "mqtt/topics.h"

namespace dororiruvi::mqtt {
namespace {

constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::chrono::milliseconds kFirstRetry{5000};
constexpr std::chrono::milliseconds kMaxReconnectDelay{30000};
constexpr std::chrono::milliseconds kPublishTimeout{5000};
// How often unanswered commands are checked against their time-out.
constexpr std::chrono::milliseconds kSweepInterval{100};
constexpr std::chrono::milliseconds kSubscribeTimeout{10000};
// The goodbye a stop allows: DISCONNECT after what is queued, then the connection closes.
constexpr std::chrono::milliseconds kStopGrace{250};
// Topics remembered for the once-per-topic warning about oversize messages.
constexpr std::size_t kWarnedTopics = 1024;
// Only a failure of the very first attempt this soon after a start reaches the status; later
// retries of the first connection keep quiet until one succeeds.
constexpr std::chrono::seconds kFirstFailureWindow{15};

constexpr std::string_view kNotConnected = "нет связи с брокером";
constexpr std::string_view kReconnecting = "переподключение…";

// A request cut short by a lost connection or a stop: the next connection subscribes
// everything again, so there is nothing to report.
bool lost_connection(const Error& err) { return err.kind() == ErrorKind::Closed; }

}  // namespace

Json status_json(const Status& s) {
  Json j = Json::object();
  j["connected"] = s.connected;
  j["broker"] = s.broker;
  j["prefix"] = s.prefix;
  if (!s.error.empty()) j["error"] = s.error;
  j["since"] = rfc3339_local(s.since);
  return j;
}

Result<BrokerAddress> parse_broker_address(std::string_view broker) {
  std::string_view s = trim_space(broker);
  std::string_view rest = s;
  BrokerAddress addr;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
    std::string lower = to_lower_ascii(s.substr(0, scheme));
    if (lower == "tcp" || lower == "mqtt") {
      addr.transport = Transport::Tcp;
    } else if (lower == "ssl" || lower == "tls" || lower == "mqtts") {
      addr.transport = Transport::Tls;
      addr.port = 8883;
    } else if (lower == "ws") {
      addr.transport = Transport::WebSocket;
      addr.port = 80;
    } else if (lower == "wss") {
      addr.transport = Transport::WebSocketTls;
      addr.port = 443;
    } else {
      return fail(textf("адрес брокера %q: поддерживаются схемы tcp://, mqtt://, ssl://, tls://, mqtts://, ws:// и wss://",
                        broker),
                  ErrorKind::Invalid);
    }
    rest = s.substr(scheme + 3);
  }
  if (addr.transport == Transport::WebSocket || addr.transport == Transport::WebSocketTls) {
    addr.path = "/mqtt";
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      if (slash + 1 < rest.size()) addr.path = std::string(rest.substr(slash));
      rest = rest.substr(0, slash);
    }
    if (addr.path.find_first_of(" \t\r\n") != std::string::npos) {
      return fail(textf("неверный адрес брокера %q", broker), ErrorKind::Invalid);
    }
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail("адрес брокера не задан", ErrorKind::Invalid);
  auto bad = [&] { return fail(textf("неверный адрес брокера %q", broker), ErrorKind::Invalid); };

  std::string_view port_text;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad();
    addr.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port_text = after.substr(1);
      if (port_text.empty()) return bad();
    }
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      addr.host = std::string(rest);
    } else {
      addr.host = std::string(rest.substr(0, colon));
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return bad();
    }
  }
  if (addr.host.empty() || addr.host.find_first_of("/ \t") != std::string::npos) return bad();
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return bad();
    }
    addr.port = static_cast<std::uint16_t>(port);
  }
  return addr;
}

struct Link::Core : std::enable_shared_from_this<Link::Core> {
  struct Filter {
    std::map<std::uint64_t, std::shared_ptr<const TopicHandler>> handlers;
  };

  Core(boost::asio::io_context& context, LinkHandlers h, ManualClock* test_clock)
      : io(context), handlers(std::move(h)), clock(test_clock) {}

  boost::asio::io_context& io;
  const LinkHandlers handlers;
  ManualClock* const clock;  // tests only: what the client's timings follow

  // Guarded by client_mu.
  mutable std::shared_mutex client_mu;
  std::shared_ptr<Client> client;
  LinkSettings settings;
  Status status;
  std::uint64_t epoch = 0;  // bumped by every start and stop; callbacks of older clients compare it

  // Guarded by sub_mu.
  std::mutex sub_mu;
  std::map<std::string, Filter, std::less<>> subs;
  std::uint64_t next_key = 1;

  // The client the table is mirrored to, guarded by current_mu: a leaf lock, taken under
  // sub_mu so that a table change and its request to the broker are one step.
  std::mutex current_mu;
  std::shared_ptr<Client> current;

  // Topics already warned about, guarded by warn_mu.
  std::mutex warn_mu;
  std::set<std::string, std::less<>> warned;

  // Commands sent with publish_async and not yet answered, oldest first, guarded by inflight_mu.
  // The answer and the time-out race; whichever takes the entry out reports. One sweep timer
  // serves all of them instead of a timer per command, which cost an arm, a cancel and an extra
  // handler run for every command.
  // Kept in the order sent in a vector whose front moves on (inflight_head), so that a command
  // costs no memory of its own once the vector has grown; an answer that overtakes older
  // commands empties its entry (done), and empty entries leave from the front. The topic is
  // kept in its parts, which are short enough to need no memory of their own.
  struct InFlight {
    std::uint64_t seq = 0;
    std::chrono::steady_clock::time_point deadline;
    std::string prefix;
    std::string device;
    std::string property;
    std::function<void(Result<void>)> done;  // empty once reported
  };
  std::mutex inflight_mu;
  std::vector<InFlight> inflight;  // ascending seq from inflight_head on
  std::size_t inflight_head = 0;
  std::uint64_t next_seq = 0;
  bool sweeping = false;
  std::optional<boost::asio::steady_timer> sweep_timer;  // guarded by inflight_mu

  std::uint64_t track_command(std::string_view prefix, std::string_view device, std::string_view property,
                              std::function<void(Result<void>)> done) {
    std::lock_guard lock(inflight_mu);
    const std::uint64_t seq = ++next_seq;
    inflight.push_back(InFlight{seq, std::chrono::steady_clock::now() + kPublishTimeout, std::string(prefix),
                                std::string(device), std::string(property), std::move(done)});
    if (!sweeping) arm_sweep_locked();
    return seq;
  }

  void settle_command(std::uint64_t seq, Result<void> result) {
    std::function<void(Result<void>)> done;
    {
      std::lock_guard lock(inflight_mu);
      const auto first = inflight.begin() + static_cast<std::ptrdiff_t>(inflight_head);
      const auto it = std::lower_bound(first, inflight.end(), seq,
                                       [](const InFlight& f, std::uint64_t s) { return f.seq < s; });
      if (it == inflight.end() || it->seq != seq || !it->done) return;  // its time-out has been reported
      done = std::move(it->done);
      it->done = nullptr;
      drop_answered_locked();
    }
    done(std::move(result));
  }

  // Moves the front past the answered entries; the vector is emptied, keeping its memory, once
  // they are all answered, and a long run of answered entries at its start is cut off.
  void drop_answered_locked() {
    while (inflight_head < inflight.size() && !inflight[inflight_head].done) ++inflight_head;
    if (inflight_head == inflight.size()) {
      inflight.clear();
      inflight_head = 0;
    } else if (inflight_head >= 64 && inflight_head * 2 >= inflight.size()) {
      inflight.erase(inflight.begin(), inflight.begin() + static_cast<std::ptrdiff_t>(inflight_head));
      inflight_head = 0;
    }
  }

  void arm_sweep_locked() {
    sweeping = true;
    if (!sweep_timer) sweep_timer.emplace(io);
    sweep_timer->expires_after(kSweepInterval);
    sweep_timer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto core = weak.lock()) core->sweep();
    });
  }

  void sweep() {
    std::vector<InFlight> late;
    {
      std::lock_guard lock(inflight_mu);
      const auto now = std::chrono::steady_clock::now();
      // Oldest first, all with the same time-out: the first one still in time ends the sweep.
      for (; inflight_head < inflight.size() && inflight[inflight_head].deadline <= now; ++inflight_head) {
        InFlight& f = inflight[inflight_head];
        if (f.done) late.push_back(std::move(f));
        f.done = nullptr;
      }
      drop_answered_locked();
      sweeping = false;
      if (inflight_head < inflight.size()) arm_sweep_locked();
    }
    for (auto& f : late) {
      f.done(fail(textf("таймаут публикации в %s", device_command(f.prefix, f.device, f.property)), ErrorKind::Timeout));
    }
  }

  std::shared_ptr<Client> current_client() {
    std::lock_guard lock(current_mu);
    return current;
  }
  void set_current(std::shared_ptr<Client> c) {
    std::lock_guard lock(current_mu);
    current = std::move(c);
  }

  void on_oversize(std::string_view topic, std::size_t size) {
    {
      std::lock_guard lock(warn_mu);
      if (warned.contains(topic)) return;
      if (warned.size() >= kWarnedTopics) warned.clear();
      warned.emplace(topic);
    }
    std::string text = textf("сообщение в %s (%d байт) больше допустимых 16 МиБ и пропущено", topic, size);
    log_line("mqtt: " + text);
    if (handlers.on_warning) handlers.on_warning(text);
  }

  bool on_io_thread() const { return io.get_executor().running_in_this_thread(); }

  std::shared_ptr<Client> client_of(std::uint64_t e) const {
    std::shared_lock lock(client_mu);
    return e == epoch ? client : nullptr;
  }

  void emit_status() {
    if (!handlers.on_status) return;
    Status copy;
    {
      std::shared_lock lock(client_mu);
      copy = status;
    }
    handlers.on_status(copy);
  }

  void set_status(std::uint64_t e, bool connected, std::string error) {
    {
      std::unique_lock lock(client_mu);
      if (e != epoch) return;
      status.connected = connected;
      status.error = std::move(error);
      status.since = std::chrono::system_clock::now();
    }
    emit_status();
  }

  void on_message(const Message& m, const std::string& config, const std::string& devices_root) {
    if (m.topic == config) {
      if (handlers.on_config) handlers.on_config(m.payload);
    } else if (m.topic.starts_with(devices_root)) {
      if (auto d = parse_device(m.topic); d && handlers.on_device) {
        handlers.on_device(d->device, d->property, m.payload, m.retained);
      }
    }
    dispatch_scenarios(m);
  }

  void dispatch_scenarios(const Message& m) {
    std::vector<std::shared_ptr<const TopicHandler>> matched;
    {
      std::lock_guard lock(sub_mu);
      for (const auto& [filter, entry] : subs) {
        if (!topic_matches(filter, m.topic)) continue;
        for (const auto& [key, h] : entry.handlers) matched.push_back(h);
      }
    }
    for (const auto& h : matched) (*h)(m.topic, m.payload, m.retained);
  }

  // The subscriptions are requested before the status says connected, so whoever waits for
  // that status finds them on their way and does not race the restore with a subscription of
  // their own.
  void on_connected(std::uint64_t e, const std::string& config, const std::string& devices) {
    auto c = client_of(e);
    if (!c) return;
    for (auto [topic, qos] : {std::pair{config, Qos::AtLeastOnce}, std::pair{devices, Qos::AtMostOnce}}) {
      c->subscribe(topic, qos, [topic](Result<void> r) {
        if (!r && !lost_connection(r.error())) {
          log_line(textf("mqtt: подписка на %s не удалась: %v", topic, r.error()));
        }
      });
    }
    restore_subscriptions(*c);
    set_status(e, true, {});
  }

  static void log_refusal(const std::string& filter, const Result<void>& r) {
    if (!r && !lost_connection(r.error())) {
      log_line(textf("mqtt: %v", wrap(textf("подписка на %s", filter), r.error())));
    }
  }

  // Under sub_mu, so that a filter added or dropped meanwhile is sent after this in order.
  void restore_subscriptions(Client& c) {
    std::lock_guard lock(sub_mu);
    for (const auto& [filter, entry] : subs) {
      c.subscribe(filter, Qos::AtMostOnce, [f = filter](Result<void> r) { log_refusal(f, r); });
    }
  }

  void cancel(const std::string& filter, std::uint64_t key) {
    std::lock_guard lock(sub_mu);
    auto it = subs.find(filter);
    if (it == subs.end() || it->second.handlers.erase(key) == 0) return;
    if (!it->second.handlers.empty()) return;
    subs.erase(it);
    if (auto c = current_client(); c && c->connected()) c->unsubscribe(filter, nullptr);
  }
};

Link::Link(boost::asio::io_context& io, LinkHandlers handlers, ManualClock* clock)
    : core_(std::make_shared<Core>(io, std::move(handlers), clock)) {}

Link::~Link() { stop(); }

void Link::start(const LinkSettings& settings) {
  auto& core = *core_;
  std::shared_ptr<Client> old;
  std::uint64_t epoch;
  {
    std::unique_lock lock(core.client_mu);
    old = std::move(core.client);
    epoch = ++core.epoch;
    core.settings = settings;
    core.status = Status{false, settings.broker, settings.prefix, {}, std::chrono::system_clock::now()};
  }
  core.set_current(nullptr);
  if (old) old->stop();  // returns at once; its goodbye runs on the io threads
  core.emit_status();

  auto address = parse_broker_address(settings.broker);
  if (!address) {
    core.set_status(epoch, false, address.error().text());
    return;
  }

  ClientOptions options;
  options.transport = address->transport;
  options.host = address->host;
  options.port = address->port;
  if (!address->path.empty()) options.path = address->path;
  options.ca_file = settings.ca_file;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  options.client_id = textf("%s-%d", settings.client_id, nanos % 100000);
  options.username = settings.username;
  options.password = settings.password;
  options.keep_alive = kKeepAlive;
  options.connect_timeout = kConnectTimeout;
  options.first_retry_interval = kFirstRetry;
  options.reconnect_max_delay = kMaxReconnectDelay;
  options.clock = core.clock;

  // Topics are fixed for the life of this client, so the io-thread callbacks keep their own
  // copies and never take the client lock per message.
  auto config = std::make_shared<const std::string>(config_topic(settings.prefix));
  auto devices = std::make_shared<const std::string>(devices_wildcard(settings.prefix));
  auto devices_root = std::make_shared<const std::string>(devices->substr(0, devices->size() - 1));
  std::weak_ptr<Core> weak = core_;
  auto started = std::chrono::steady_clock::now();
  auto first_failure_seen = std::make_shared<std::atomic<bool>>(false);

  ClientHandlers h;
  h.on_message = [weak, config, devices_root](const Message& m) {
    if (auto c = weak.lock()) c->on_message(m, *config, *devices_root);
  };
  h.on_oversize = [weak](std::string_view topic, std::size_t size) {
    if (auto c = weak.lock()) c->on_oversize(topic, size);
  };
  h.on_connected = [weak, epoch, config, devices] {
    if (auto c = weak.lock()) c->on_connected(epoch, *config, *devices);
  };
  h.on_connection_lost = [weak, epoch](const Error& err) {
    if (auto c = weak.lock()) c->set_status(epoch, false, err.text());
  };
  h.on_reconnecting = [weak, epoch] {
    if (auto c = weak.lock()) c->set_status(epoch, false, std::string(kReconnecting));
  };
  h.on_connect_failed = [weak, epoch, started, first_failure_seen](const Error& err) {
    if (first_failure_seen->exchange(true)) return;
    if (std::chrono::steady_clock::now() - started > kFirstFailureWindow) return;
    if (auto c = weak.lock()) c->set_status(epoch, false, err.text());
  };

  auto client = Client::create(core.io, std::move(options), std::move(h));
  {
    std::unique_lock lock(core.client_mu);
    if (core.epoch != epoch) {
      lock.unlock();
      client->stop();  // a later start or a stop overtook us
      return;
    }
    core.client = client;
  }
  core.set_current(client);
  client->start();
}

void Link::stop() {
  std::shared_ptr<Client> c;
  {
    std::unique_lock lock(core_->client_mu);
    c = std::move(core_->client);
    ++core_->epoch;
  }
  core_->set_current(nullptr);
  if (c) c->disconnect(kStopGrace);
}

Status Link::status() const {
  std::shared_lock lock(core_->client_mu);
  return core_->status;
}

Result<void> Link::publish(std::string_view device, std::string_view property, std::string_view payload,
                           Retain retain) {
  std::string prefix;
  {
    std::shared_lock lock(core_->client_mu);
    prefix = core_->settings.prefix;
  }
  return publish_raw(device_command(prefix, device, property), payload, retain);
}

Result<void> Link::publish_raw(std::string_view topic, std::string_view payload, Retain retain) {
  std::shared_ptr<Client> c;
  {
    std::shared_lock lock(core_->client_mu);
    c = core_->client;
  }
  if (!c || !c->connected()) return fail(std::string(kNotConnected), ErrorKind::Closed);
  auto r = c->publish_and_wait(topic, payload, Qos::AtLeastOnce, retain,
                               kPublishTimeout);
  if (!r && r.error().kind() == ErrorKind::Timeout) {
    return fail(textf("таймаут публикации в %s", topic), ErrorKind::Timeout);
  }
  return r;
}

void Link::publish_async(std::string_view device, std::string_view property, std::string_view payload,
                         Retain retain, std::function<void(Result<void>)> done) {
  std::shared_ptr<Client> c;
  std::string prefix;
  {
    std::shared_lock lock(core_->client_mu);
    c = core_->client;
    prefix = core_->settings.prefix;
  }
  if (!c || !c->connected()) {
    done(fail(std::string(kNotConnected), ErrorKind::Closed));
    return;
  }
  const std::string topic = device_command(prefix, device, property);
  const std::uint64_t seq = core_->track_command(prefix, device, property, std::move(done));
  std::weak_ptr<Core> weak = core_;
  c->publish(topic, payload, Qos::AtLeastOnce, retain, [weak, seq](Result<void> r) {
    if (auto core = weak.lock()) core->settle_command(seq, std::move(r));
  });
}

void Link::publish_raw_async(std::string_view topic, std::string_view payload, Retain retain,
                             std::function<void(Result<void>)> done) {
  std::shared_ptr<Client> c;
  {
    std::shared_lock lock(core_->client_mu);
    c = core_->client;
  }
  if (!c) {
    if (done) done(fail(std::string(kNotConnected), ErrorKind::Closed));
    return;
  }
  c->publish(topic, payload, Qos::AtLeastOnce, retain, std::move(done));
}

Result<std::function<void()>> Link::subscribe_topic(std::string_view filter, TopicHandler handler) {
  auto& core = *core_;
  std::string name(filter);
  // Checked before it is kept: a broker drops the connection over a bad filter, and a kept one
  // would be sent again after every reconnection.
  if (!valid_filter(name)) {
    return fail(wrap(textf("подписка на %s", name), Error("недопустимый фильтр", ErrorKind::Invalid)));
  }
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<void>> result;
  };
  std::shared_ptr<Answer> answer;
  const bool wait = !core.on_io_thread();
  std::uint64_t key;
  {
    std::lock_guard lock(core.sub_mu);
    auto& entry = core.subs[name];
    bool is_new = entry.handlers.empty();
    key = core.next_key++;
    entry.handlers.emplace(key, std::make_shared<const TopicHandler>(std::move(handler)));
    // When not connected, nothing is sent now: the next connection restores the filter.
    if (auto c = core.current_client(); is_new && c && c->connected()) {
      if (wait) {
        answer = std::make_shared<Answer>();
        c->subscribe(name, Qos::AtMostOnce, [answer](Result<void> r) {
          {
            std::lock_guard l(answer->mu);
            answer->result = std::move(r);
          }
          answer->cv.notify_all();
        });
      } else {
        c->subscribe(name, Qos::AtMostOnce, [name](Result<void> r) { Core::log_refusal(name, r); });
      }
    }
  }
  std::weak_ptr<Core> weak = core_;
  std::function<void()> cancel = [weak, name, key] {
    if (auto c = weak.lock()) c->cancel(name, key);
  };
  if (!answer) return cancel;

  Result<void> r;
  {
    std::unique_lock lock(answer->mu);
    if (!answer->cv.wait_for(lock, kSubscribeTimeout, [&] { return answer->result.has_value(); })) {
      r = fail("брокер не ответил вовремя", ErrorKind::Timeout);
    } else {
      r = std::move(*answer->result);
    }
  }
  // A connection that went down meanwhile is no refusal: the next one restores the filter.
  if (r || r.error().kind() == ErrorKind::Closed) return cancel;
  core.cancel(name, key);
  return fail(wrap(textf("подписка на %s", name), r.error()));
}

}  // namespace dororiruvi::mqtt
