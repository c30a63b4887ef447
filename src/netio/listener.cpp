/*
 * Keeps the subscriber list that TCP and UDP listeners have in common and hands messages to it.
 * subscribe and unsubscribe build a new list under mu_ and swap it in; subscribers returns the
 * current one, which deliver walks without locking.
 */
#include "netio/listener.h"

#include <utility>

namespace dororiruvi::netio {

Listener::Listener(std::string address, std::shared_ptr<const LogFn> log)
    : address_(std::move(address)), log_(std::move(log)) {}

std::uint64_t Listener::subscribe(PacketFn fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  auto next = std::make_shared<std::vector<Subscriber>>(*subs_);
  next->push_back(Subscriber{id, std::move(fn)});
  subs_ = std::move(next);
  return id;
}

bool Listener::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<Subscriber>>();
  for (const auto& s : *subs_) {
    if (s.id != id) next->push_back(s);
  }
  subs_ = std::move(next);
  // closed_ stays true once set, so after the close the result is true for an unknown id as well.
  if (subs_->empty()) closed_ = true;
  return closed_;
}

Listener::Subscribers Listener::subscribers() {
  std::lock_guard lock(mu_);
  return subs_;
}

void Listener::log(LogLevel level, std::string text) const {
  if (*log_) (*log_)(level, std::move(text));
}

void deliver(const Listener::Subscribers& subs, std::string_view data, const std::string& from,
             const std::shared_ptr<const ReplyFn>& reply) {
  for (const auto& s : *subs) {
    try {
      s.fn(Packet{std::string(data), from, reply});
    } catch (...) {
      // A subscriber's fault must not end the connection for the others.
    }
  }
}

}  // namespace dororiruvi::netio
