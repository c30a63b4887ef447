/*
 * Measures round trips through an MQTT broker by publishing sequence numbers and timing when they
 * come back. A phase runs begin_phase, a series of send calls, a wait on cv_ and finish_phase. The
 * caller's thread stamps sent_ns_ and the message handler stamps received_ns_, both at slot
 * sequence number minus base_seq_. A 0 in either vector means that this has not happened yet for
 * the slot.
 */
#include "e2e/probe.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <thread>

#include "base/text.h"
#include "e2e/process.h"
#include "mqtt/client.h"

namespace dororiruvi::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Needs latencies_us sorted, as finish_phase leaves it. With 5 samples, p = 50 gives ceil(2.5) =
// 3, so index 2; p = 0 gives rank 0, which the clamp lifts to 1, the smallest sample.
double PhaseResult::percentile(double p) const {
  if (latencies_us.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(latencies_us.size())));
  return latencies_us[std::clamp<std::size_t>(rank, 1, latencies_us.size()) - 1];
}

Result<std::unique_ptr<Probe>> Probe::connect(int port, const std::string& client_id,
                                              const std::vector<std::string>& filters,
                                              std::chrono::milliseconds timeout) {
  std::unique_ptr<Probe> probe(new Probe());
  // The handlers keep this raw pointer; it stays valid when the unique_ptr is returned, since the
  // object itself does not move.
  Probe* self = probe.get();
  mqtt::ClientHandlers handlers;
  handlers.on_message = [self](const mqtt::Message& m) { self->on_message(m); };
  handlers.on_connected = [self] {
    std::lock_guard lock(self->mu_);
    self->connected_ = true;
    self->cv_.notify_all();
  };
  handlers.on_connection_lost = [self](const Error&) {
    std::lock_guard lock(self->mu_);
    self->connected_ = false;
  };
  mqtt::ClientOptions options{.host = "127.0.0.1",
                              .port = static_cast<std::uint16_t>(port),
                              .client_id = client_id,
                              .connect_timeout = timeout,
                              .first_retry_interval = 200ms};
  probe->client_ = mqtt::Client::create(probe->io_.context(), std::move(options), std::move(handlers));
  probe->client_->start();
  {
    std::unique_lock lock(probe->mu_);
    if (!probe->cv_.wait_for(lock, timeout, [&] { return probe->connected_; })) {
      return fail(textf("%s: no connection to the broker on port %d", client_id, port));
    }
  }
  for (const auto& filter : filters) {
    if (auto r = probe->client_->subscribe_and_wait(filter, mqtt::Qos::AtMostOnce, timeout); !r) {
      return fail(wrap(textf("%s: subscribe %s", client_id, filter), r.error()));
    }
  }
  return probe;
}

Probe::~Probe() {
  // The client goes first, while the io context it was created on still runs.
  if (client_) client_->stop();
  io_.stop();
}

void Probe::begin_phase(int capacity) {
  std::lock_guard lock(mu_);
  // Numbers are reserved for the whole capacity, even if fewer are sent: a first phase of 100
  // takes 1 to 100 and the next starts at 101.
  base_seq_ = next_seq_;
  next_seq_ += static_cast<std::uint64_t>(capacity);
  sent_ns_.assign(static_cast<std::size_t>(capacity), 0);
  received_ns_.assign(static_cast<std::size_t>(capacity), 0);
  sent_ = received_ = duplicates_ = stray_ = send_errors_ = 0;
}

void Probe::send(std::string_view topic, int index) {
  char payload[24];
  char* end = payload;
  {
    std::lock_guard lock(mu_);
    end = std::to_chars(payload, payload + sizeof payload, base_seq_ + static_cast<std::uint64_t>(index)).ptr;
    // Stamped before publishing, or a fast answer could find 0 here and count as stray.
    sent_ns_[static_cast<std::size_t>(index)] = now_ns();
    ++sent_;
  }
  // mu_ is released by now: the completion handler locks it too, and a std::mutex must not be
  // taken twice by one thread.
  client_->publish(topic, std::string_view(payload, static_cast<std::size_t>(end - payload)),
                   mqtt::Qos::AtMostOnce, mqtt::Retain::No, [this](Result<void> r) {
                     if (r) return;
                     std::lock_guard lock(mu_);
                     ++send_errors_;
                   });
}

void Probe::on_message(const mqtt::Message& message) {
  // Taken before parsing and locking, so a wait for mu_ does not add to the latency.
  const auto at = now_ns();
  std::uint64_t seq = 0;
  const auto* first = message.payload.data();
  const auto* last = first + message.payload.size();
  const auto parsed = std::from_chars(first, last, seq);
  std::lock_guard lock(mu_);
  // The order matters: seq must be at least base_seq_ before the unsigned subtraction, and the
  // slot must be in range before sent_ns_ is read. Between phases the vectors are empty, so any
  // number is stray.
  if (parsed.ec != std::errc() || parsed.ptr != last || seq < base_seq_ ||
      seq - base_seq_ >= received_ns_.size() || sent_ns_[seq - base_seq_] == 0) {
    ++stray_;
    return;
  }
  auto& slot = received_ns_[seq - base_seq_];
  if (slot != 0) {
    ++duplicates_;
    return;
  }
  slot = at;
  ++received_;
  cv_.notify_all();
}

PhaseResult Probe::finish_phase() {
  std::lock_guard lock(mu_);
  PhaseResult r;
  r.sent = sent_;
  r.received = received_;
  r.duplicates = duplicates_;
  r.stray = stray_;
  r.send_errors = send_errors_;
  std::int64_t first_send = 0;
  std::int64_t last_send = 0;
  for (std::size_t i = 0; i < sent_ns_.size(); ++i) {
    if (sent_ns_[i] == 0) continue;
    if (first_send == 0) first_send = sent_ns_[i];
    last_send = sent_ns_[i];
    if (received_ns_[i] != 0) r.latencies_us.push_back(static_cast<double>(received_ns_[i] - sent_ns_[i]) / 1000.0);
  }
  r.send_seconds = static_cast<double>(last_send - first_send) / 1e9;
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  // Answers after this point belong to no phase.
  base_seq_ = next_seq_;
  sent_ns_.clear();
  received_ns_.clear();
  return r;
}

PhaseResult Probe::sequential(std::string_view topic, int count, std::chrono::milliseconds each,
                              std::chrono::milliseconds limit) {
  begin_phase(count);
  const auto end = Clock::now() + limit;
  for (int i = 0; i < count && Clock::now() < end && !interrupted(); ++i) {
    send(topic, i);
    std::unique_lock lock(mu_);
    // Only slot i ends the wait early; a late answer to an earlier value is still counted.
    cv_.wait_for(lock, each, [&] { return received_ns_[static_cast<std::size_t>(i)] != 0; });
  }
  return finish_phase();
}

PhaseResult Probe::paced(std::string_view topic, int rate, std::chrono::milliseconds duration,
                         std::chrono::milliseconds drain) {
  const int count = std::max(1, static_cast<int>(static_cast<long long>(rate) * duration.count() / 1000));
  begin_phase(count);
  const auto start = Clock::now();
  // Sending never runs long past its schedule, even on a starved machine.
  const auto give_up = start + duration + 2s;
  for (int i = 0; i < count && !interrupted(); ++i) {
    // Computed from the start, not from the previous send, so one late send does not shift the
    // rest: at 50 per second, value 3 is due at 60 ms. The rate must not be 0.
    const auto due = start + std::chrono::nanoseconds(static_cast<long long>(i) * 1000000000LL / rate);
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    if (Clock::now() > give_up) break;
    send(topic, i);
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, drain, [&] { return received_ >= sent_ || interrupted(); });
  }
  return finish_phase();
}

bool Probe::wait_for_answer(std::string_view topic, std::chrono::milliseconds every,
                            std::chrono::milliseconds limit) {
  const int tries = std::max<int>(1, static_cast<int>(limit / every));
  begin_phase(tries);
  for (int i = 0; i < tries && !interrupted(); ++i) {
    send(topic, i);
    std::unique_lock lock(mu_);
    // An answer to any value sent so far will do, and the wait doubles as the gap between sends.
    if (cv_.wait_for(lock, every, [&] { return received_ > 0; })) break;
  }
  return finish_phase().received > 0;
}

}  // namespace dororiruvi::bench
