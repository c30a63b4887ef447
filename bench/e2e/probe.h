#pragma once
// The load tool's own MQTT client: it sends numbered values (each payload is a sequence number
// never used before in the run) and matches what comes back on its subscriptions by payload,
// so a late, doubled or foreign answer is told apart from a lost one.
//
// Thread rule: one caller thread drives the phases (sequential, paced, wait_for_answer); the
// client's strand delivers answers. mu_ guards the phase book-keeping shared by both; the
// caller waits on cv_ for answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace dororiruvi::mqtt {
class Client;
struct Message;
}  // namespace dororiruvi::mqtt

namespace dororiruvi::bench {

struct PhaseResult {
  int sent = 0;
  int received = 0;     // distinct sequence numbers answered
  int duplicates = 0;   // answers for a number already answered
  int stray = 0;        // answers that belong to no number of this phase
  int send_errors = 0;  // sends refused by our own client (not connected)
  double send_seconds = 0;  // first to last send
  std::vector<double> latencies_us;  // sorted ascending

  int lost() const { return sent - received; }
  // Nearest rank; 0 when nothing was answered.
  double percentile(double p) const;
  double send_rate() const { return send_seconds > 0 ? (sent - 1) / send_seconds : 0; }
};

class Probe {
 public:
  // Connects to 127.0.0.1:port and subscribes the filters (QoS 0); fails after `timeout`.
  static Result<std::unique_ptr<Probe>> connect(int port, const std::string& client_id,
                                                const std::vector<std::string>& filters,
                                                std::chrono::milliseconds timeout);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // One value at a time: send, wait up to `each` for its answer, next. Ends after `count`
  // values or at `limit` after the start, whichever comes first.
  PhaseResult sequential(std::string_view topic, int count, std::chrono::milliseconds each,
                         std::chrono::milliseconds limit);
  // `rate` values per second for `duration`, on a fixed schedule that catches up when the
  // sender falls behind; then waits up to `drain` for the answers still missing.
  PhaseResult paced(std::string_view topic, int rate, std::chrono::milliseconds duration,
                    std::chrono::milliseconds drain);
  // Sends a value every `every` until one is answered or `limit` passes.
  bool wait_for_answer(std::string_view topic, std::chrono::milliseconds every,
                       std::chrono::milliseconds limit);

 private:
  Probe() = default;
  void begin_phase(int capacity);
  // Sends slot `index` of the phase; a refusal by our own client is counted, not retried.
  void send(std::string_view topic, int index);
  PhaseResult finish_phase();
  void on_message(const mqtt::Message& message);

  IoPool io_{1};
  std::shared_ptr<mqtt::Client> client_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  // State below is protected by mu_.
  std::uint64_t next_seq_ = 1;  // across phases, so no payload repeats in a run
  std::uint64_t base_seq_ = 0;  // sequence number of slot 0 of the current phase
  std::vector<std::int64_t> sent_ns_;
  std::vector<std::int64_t> received_ns_;
  int sent_ = 0;
  int received_ = 0;
  int duplicates_ = 0;
  int stray_ = 0;
  int send_errors_ = 0;
};

}  // namespace dororiruvi::bench
