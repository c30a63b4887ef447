// The socket manager. Every socket is an Asio object on the shared io_context. Instead of a strand
// each socket has a mutex: a reply written from a scenario's worker and the close of the last
// unsubscribe must take effect at once (the port is free when the cancel returns), also while
// no io thread is free. Every operation on a socket object, including starting the next
// asynchronous step, happens under that mutex; handlers take it again before touching it.

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/text.h"
#include "netio/address.h"
#include "netio/netio.h"

namespace dororiruvi::netio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

// An empty delimiter falls back to LF, so there is a separator for every mode. A delimiter of ";;"
// gives ';'.
char Framing::separator() const {
  if (mode == "delimiter" && !delimiter.empty()) return delimiter.front();
  return '\n';
}

// The result points into the bytes of `data` and lives no longer than they do. CR and LF go
// whatever the separator is: with ';' the input "a\r\n;" loses ';', LF and CR in turn and leaves
// "a". Input made of terminators alone gives an empty view.
std::string_view trim_terminators(std::string_view data, char separator) {
  while (!data.empty()) {
    const char c = data.back();
    if (c != separator && c != '\r' && c != '\n') break;
    data.remove_suffix(1);
  }
  return data;
}

namespace {

// Also the upper bound of one "raw" message, because raw mode passes on what a single read
// returned.
constexpr std::size_t kReadChunk = 4096;
// The UDP length field has 16 bits, so a buffer of this size holds the longest datagram that field
// can state.
constexpr std::size_t kDatagram = 65535;
// Bounds two waits: that of a thread in Connection::reply for its bytes to go out, and that of a
// half-closed connection in Connection::linger.
constexpr auto kReplyDeadline = std::chrono::seconds(5);
// How long a listener waits before it tries again after the system ran short of descriptors,
// buffers or memory: long enough not to spin, short enough that clients hardly notice.
constexpr auto kAcceptPause = std::chrono::milliseconds(250);
constexpr auto kDefaultSendTimeout = std::chrono::seconds(3);

// Ids count up from 0 within one server, so an id means something only together with the server
// that gave it.
struct Subscriber {
  std::uint64_t id;
  PacketFn fn;
};
// Replaced whole on every change, so delivery copies one pointer under the lock.
using Subscribers = std::shared_ptr<const std::vector<Subscriber>>;

// Works on a copy, so a delivery still walking the old list is not disturbed. The caller holds the
// server's mutex; otherwise two changes at once would start from the same list and one of them
// would be lost.
Subscribers with_added(const Subscribers& subs, Subscriber sub) {
  auto next = std::make_shared<std::vector<Subscriber>>(*subs);
  next->push_back(std::move(sub));
  return next;
}

// An id that is not in the list gives an equal copy. Removing the last subscriber gives an empty
// list and not a null pointer, so deliver can walk the result unchecked.
Subscribers without(const Subscribers& subs, std::uint64_t id) {
  auto next = std::make_shared<std::vector<Subscriber>>();
  for (const auto& s : *subs) {
    if (s.id != id) next->push_back(s);
  }
  return next;
}

// Calls the subscribers one after another on the calling thread, so a slow one holds up those
// after it and the next read of that socket. `data` may point into a receive buffer, which is free
// for reuse once this returns.
void deliver(const Subscribers& subs, std::string_view data, const std::string& from,
             const std::shared_ptr<const ReplyFn>& reply) {
  for (const auto& s : *subs) {
    try {
      s.fn(Packet{std::string(data), from, reply});
    } catch (...) {
      // A subscriber's fault must not end the connection for the others.
    }
  }
}

template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Empty host means every interface: dual-stack where the system has IPv6.
template <class Protocol>
Result<typename Protocol::endpoint> listen_endpoint(const HostPort& hp, bool v6) {
  using Endpoint = typename Protocol::endpoint;
  // `v6` matters for an empty host only; a named host takes the protocol of the address it
  // resolves to.
  if (hp.host.empty()) return Endpoint(v6 ? Protocol::v6() : Protocol::v4(), hp.port);
  const auto addr = DR_TRY(resolve_one(hp.host));
  return Endpoint(addr, hp.port);
}

// timeval wants whole seconds and the rest in microseconds: 1500 ms becomes tv_sec 1 and tv_usec
// 500000.
void set_send_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---- TCP --------------------------------------------------------------------------------------

class TcpServer;

// One accepted connection. Thread rule: mu_ guards socket_ (every call on it), linger_timer_, the
// reply queue, the written/queued counters, closed_ and released_. buf_, pending_ and reply_fn_
// belong to the read chain, which has one step in flight at a time.
//
// A peer that half-closes after its last line (`printf 'b\n' | nc`) still waits for the answers:
// after the end of its stream the connection stays open for writing while any message read from
// it is still held in a scenario (each holds the reply operation), at most kReplyDeadline, and
// closes once the replies queued by then are written.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<TcpServer> server, asio::io_context& io);
  void start();
  void close();
  const std::string& from() const { return from_; }

 private:
  void read_next();  // mu_ held
  void on_read(const error_code& ec, std::size_t n);
  // False when the peer broke the line bound and the connection must end.
  bool feed(std::string_view chunk);
  void finish();
  // The peer sent its last byte; wait for the replies still to come.
  void linger();
  // Every message read from this connection is gone: no reply can come any more.
  void on_released();
  Result<void> reply(std::string_view bytes);
  void write_next();  // mu_ held
  void on_write(const error_code& ec, std::size_t n);

  // Weak because the server owns its connections through conns_; a strong pointer back would form
  // a cycle that keeps both alive.
  std::weak_ptr<TcpServer> server_;
  asio::io_context& io_;
  std::string from_;
  char separator_;
  bool raw_;
  std::array<char, kReadChunk> buf_{};
  // Bytes after the last separator seen, carried over to the next read. Raw mode leaves it empty.
  std::string pending_;
  // While the connection holds this itself, on_released cannot fire between two messages. linger
  // gives it up, and from then on the messages decide when the last copy goes.
  std::shared_ptr<const ReplyFn> reply_fn_;

  std::mutex mu_;
  std::condition_variable written_cv_;
  tcp::socket socket_;
  asio::steady_timer linger_timer_;
  bool released_ = false;
  std::deque<std::string> queue_;
  // Sum of the full sizes of the entries in queue_. A partly written front entry counts whole
  // until on_write pops it.
  std::size_t queued_bytes_ = 0;
  std::size_t front_offset_ = 0;
  // queued_seq_ numbers the replies put into queue_, written_seq_ counts those popped. The queue
  // is first in, first out, so reply number 3 is out once written_seq_ reaches 3.
  std::uint64_t queued_seq_ = 0;
  std::uint64_t written_seq_ = 0;
  // True while an asynchronous write is in flight. A reply must then join queue_, since writing
  // directly would put its bytes ahead of, or in the middle of, those waiting.
  bool writing_ = false;
  bool closed_ = false;
  // What a reply reports after the close. on_write stores the cause before it calls finish, and
  // close fills in a general text only if none is there.
  std::string write_error_;
};

// Thread rule: mu_ guards acceptor_ and pause_timer_ (every call on them), subs_, next_id_, conns_,
// closed_, full_warned_ and paused_.
class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  TcpServer(asio::io_context& io, std::string address, Framing framing, std::shared_ptr<const LogFn> log)
      : io_(io), address_(std::move(address)), framing_(std::move(framing)), log_(std::move(log)), acceptor_(io),
        pause_timer_(io) {}

  // Needs the object to be held by a shared_ptr, because accept_next calls shared_from_this. A
  // named host gets one pass. An empty one moves on to IPv4 only when an IPv6 socket cannot be
  // opened, not when its bind fails.
  Result<void> open(const HostPort& hp) {
    error_code ec;
    for (const bool v6 : {true, false}) {
      if (!hp.host.empty() && !v6) break;
      const auto ep = DR_TRY(listen_endpoint<tcp>(hp, v6));
      acceptor_.open(ep.protocol(), ec);
      if (ec) {
        if (hp.host.empty() && v6) continue;  // no IPv6 here: every IPv4 interface instead
        break;
      }
      // Each of these calls overwrites ec, so a refused option does not fail the open by itself;
      // the results of bind and listen decide.
      if (ep.protocol() == tcp::v6() && hp.host.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
      // On POSIX systems this lets the port be bound again while connections of an earlier
      // listener are still in TIME_WAIT.
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      acceptor_.bind(ep, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      break;
    }
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return fail(reason(ec));
    }
    std::lock_guard lock(mu_);
    accept_next();
    return {};
  }

  const Framing& framing() const { return framing_; }
  const std::string& address() const { return address_; }

  std::uint64_t subscribe(PacketFn fn) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    subs_ = with_added(subs_, Subscriber{id, std::move(fn)});
    return id;
  }
  // True when the last subscriber left; the server is then closed for new work.
  bool unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mu_);
    subs_ = without(subs_, id);
    // Set under the same lock that empties the list, so an accept completing before shut runs
    // already sees it and drops its socket.
    if (subs_->empty()) closed_ = true;
    return closed_;
  }
  Subscribers subscribers() {
    std::lock_guard lock(mu_);
    return subs_;
  }

  // Closes the listener and every open connection.
  void shut() {
    // The connections are swapped out and closed after mu_ is released, so the server's mutex and
    // a connection's are not held together. Closing the acceptor ends the pending accept with an
    // error, which on_accept ignores because closed_ is set.
    std::unordered_set<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      pause_timer_.cancel();
      conns.swap(conns_);
    }
    for (const auto& c : conns) c->close();
  }

  // Erasing a connection that shut has already swapped out does nothing. Falling below the limit
  // arms the warning again, so a listener that fills up a second time logs a second line.
  void remove(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    if (conns_.size() < Manager::kMaxConnections) full_warned_ = false;
  }

  void log(LogLevel level, std::string text) const {
    if (*log_) (*log_)(level, std::move(text));
  }

 private:
  // Starts one accept; the next is started by on_accept or by the pause timer, so at most one is
  // pending. The handler's pointer keeps the server alive until it has run.
  void accept_next() {  // mu_ held
    acceptor_.async_accept(io_, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      self->on_accept(ec, std::move(socket));
    });
  }

  // A transient error schedules a retry, another error ends the accept chain with a warning, and a
  // socket becomes a Connection or is turned away. Logging and Connection::start wait until mu_ is
  // released, since the first runs foreign code and the second takes the connection's mutex.
  void on_accept(const error_code& ec, tcp::socket socket) {
    if (ec) {
      bool was_closed = false;
      bool first_pause = false;
      const bool transient = is_transient_accept_error(ec);
      {
        std::lock_guard lock(mu_);
        was_closed = closed_;
        if (!closed_ && transient) {
          // The listener still holds its port: giving up would leave it deaf for good.
          first_pause = !paused_;
          // Stays set until an accept succeeds: three failures in a row arm the timer three times
          // but log one warning.
          paused_ = true;
          pause_timer_.expires_after(kAcceptPause);
          pause_timer_.async_wait([self = shared_from_this()](const error_code& e) {
            if (e) return;
            // The cancel in shut cannot recall a wait that has already expired, so closed_ is
            // checked again before accepting.
            std::lock_guard relock(self->mu_);
            if (!self->closed_) self->accept_next();
          });
        }
      }
      if (was_closed) return;
      if (!transient) {
        log(LogLevel::Warn, textf("TCP %s: приём соединения прерван: %v", address_, reason(ec)));
      } else if (first_pause) {
        log(LogLevel::Warn, textf("TCP %s: приём соединений приостановлен (%s), служба повторяет попытки",
                                  address_, reason(ec)));
      }
      return;
    }
    std::shared_ptr<Connection> conn;
    std::string refused;
    {
      std::lock_guard lock(mu_);
      // The accept may have completed just before the close. This socket is not in conns_, so shut
      // could not have closed it.
      if (closed_) {
        error_code ignored;
        socket.close(ignored);
        return;
      }
      paused_ = false;
      // With 512 connections open the 513th is accepted and closed at once, which keeps the
      // system's backlog moving. The peer's address is read before the close, because a closed
      // socket has none to give.
      if (conns_.size() >= Manager::kMaxConnections) {
        error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        socket.close(ignored);
        if (!full_warned_) refused = endpoint_text(peer);
        full_warned_ = true;
      } else {
        // Entered in conns_ under mu_ and before start, so that a shut coming next finds and
        // closes it; start then sees closed_ and begins no read.
        conn = std::make_shared<Connection>(std::move(socket), shared_from_this(), io_);
        conns_.insert(conn);
      }
      accept_next();
    }
    if (!refused.empty()) {
      log(LogLevel::Warn, textf("TCP %s: открыто %d соединений, новые (%s) отклоняются", address_,
                                Manager::kMaxConnections, refused));
    }
    if (conn) conn->start();
  }

  asio::io_context& io_;
  const std::string address_;
  const Framing framing_;
  const std::shared_ptr<const LogFn> log_;

  std::mutex mu_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_timer_;
  bool paused_ = false;  // since the last transient accept failure; one warning per pause
  Subscribers subs_ = std::make_shared<const std::vector<Subscriber>>();
  std::uint64_t next_id_ = 0;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
  bool closed_ = false;
  bool full_warned_ = false;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<TcpServer> server, asio::io_context& io)
    : server_(server), io_(io), separator_(server->framing().separator()),
      raw_(server->framing().mode == "raw"), socket_(std::move(socket)), linger_timer_(io) {
  error_code ec;
  from_ = endpoint_text(socket_.remote_endpoint(ec));
  socket_.set_option(tcp::no_delay(true), ec);
  // Replies are written straight from the caller's thread when the socket takes them at once.
  socket_.non_blocking(true, ec);
}

void Connection::start() {
  // Set up here and not in the constructor, where weak_from_this would still be empty. Both the
  // operation and its deleter hold the connection weakly: a message kept in a scenario does not
  // keep the connection alive, and a reply after its end fails as Closed.
  std::weak_ptr<Connection> weak = weak_from_this();
  // The last holder of the reply operation lets the connection go. It may be any thread, but one
  // that holds no lock of this connection: the operation is never dropped under one.
  reply_fn_ = std::shared_ptr<const ReplyFn>(
      new ReplyFn([weak](std::string_view bytes) -> Result<void> {
        if (auto self = weak.lock()) return self->reply(bytes);
        return fail("соединение закрыто", ErrorKind::Closed);
      }),
      [weak](const ReplyFn* fn) {
        delete fn;
        if (auto self = weak.lock()) self->on_released();
      });
  std::lock_guard lock(mu_);
  if (!closed_) read_next();
}

// The handler holds the connection, so buf_ stays valid for the read even after the server has let
// go of it.
void Connection::read_next() {
  socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->on_read(ec, n);
  });
}

// Bytes are handled before the error is looked at. In the framed modes an unfinished rest in
// pending_ counts as a last message unless trimming leaves nothing: after "a\nb" and the end of
// the stream, "b" is delivered too. End of stream goes on to linger; any other error closes at
// once.
void Connection::on_read(const error_code& ec, std::size_t n) {
  const auto server = server_.lock();
  if (!server) return finish();
  if (n > 0 && !feed(std::string_view(buf_.data(), n))) {
    server->log(LogLevel::Warn, textf("TCP %s: от %s пришло больше %d байт без разделителя — соединение закрыто",
                                      server->address(), from_, Manager::kMaxLine));
    return finish();
  }
  if (ec) {
    if (!raw_ && !pending_.empty()) {
      const auto last = trim_terminators(pending_, separator_);
      if (!last.empty()) deliver(server->subscribers(), last, from_, reply_fn_);
    }
    if (ec == asio::error::eof) return linger();
    return finish();
  }
  std::lock_guard lock(mu_);
  if (!closed_) read_next();
}

// The timer is armed before reply_fn_ is dropped, and the drop happens outside mu_: if no message
// holds the operation any more, its deleter runs on_released right here, and that locks mu_ again
// and closes the connection without waiting.
void Connection::linger() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    linger_timer_.expires_after(kReplyDeadline);
    linger_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->finish();
    });
  }
  // From here only the delivered messages hold the reply operation.
  reply_fn_.reset();
}

// Both flags are read under one lock, so no close gets lost: either writing_ is false and this
// call finishes, or on_write later finds released_ set when the queue runs empty.
void Connection::on_released() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    released_ = true;
    if (writing_) return;  // on_write closes once the queue is out
  }
  finish();
}

// Cuts complete messages out of pending_ plus the new chunk. With "ab" pending and "c\nde"
// arriving, the search starts at 2, finds LF at 3, delivers "abc" and leaves "de" for the next
// read. An empty line between two separators is delivered as an empty message.
bool Connection::feed(std::string_view chunk) {
  const auto server = server_.lock();
  if (!server) return false;
  if (raw_) {
    deliver(server->subscribers(), chunk, from_, reply_fn_);
    return true;
  }
  // The bytes before this offset were searched on an earlier read and hold no separator, so a long
  // line arriving in small chunks is not searched from its start each time.
  std::size_t scan = pending_.size();
  pending_.append(chunk);
  std::size_t start = 0;
  Subscribers subs;
  for (;;) {
    const auto pos = pending_.find(separator_, scan);
    if (pos == std::string::npos) break;
    // Fetched once, at the first complete message, so all messages of one chunk go to the same
    // subscribers.
    if (!subs) subs = server->subscribers();
    deliver(subs, trim_terminators(std::string_view(pending_).substr(start, pos + 1 - start), separator_), from_,
            reply_fn_);
    start = pos + 1;
    scan = start;
  }
  // Erased once after the loop and not per message, which would move the remaining bytes each
  // time.
  pending_.erase(0, start);
  // Measures the rest that has no separator yet, so many short lines in one chunk do not count
  // towards the bound.
  return pending_.size() <= Manager::kMaxLine;
}

// May be called more than once: close returns early the second time and the erase finds nothing.
// Callers must release mu_ first, because close locks it again.
void Connection::finish() {
  close();
  if (const auto server = server_.lock()) server->remove(shared_from_this());
}

// Leaves conns_ alone, so that shut can call it on connections it has already taken out. Closing
// the socket aborts the pending read and write; the notify wakes threads waiting in reply, which
// would otherwise sit out their deadline.
void Connection::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (write_error_.empty()) write_error_ = "соединение закрыто";
  error_code ignored;
  linger_timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  written_cv_.notify_all();
}

// Tries a direct write first and queues only what the socket did not take. A thread outside the
// io_context then waits until its bytes are written, the connection closes or kReplyDeadline
// passes; an io thread returns as soon as they are queued.
Result<void> Connection::reply(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (closed_) return fail(textf("ответ %s: %s", from_, write_error_), ErrorKind::Closed);
  if (!writing_) {
    error_code ec;
    // Allowed only while no queued write is in flight, to keep the order of bytes. If the socket
    // takes 6000 of 10000 bytes, the last 4000 go to the queue; if it would block, all 10000 do.
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      const std::string text = reason(ec);
      lock.unlock();
      finish();
      return fail(textf("ответ %s: %s", from_, text));
    }
    if (!ec) bytes.remove_prefix(n);
    if (bytes.empty()) return {};
  }
  if (queued_bytes_ + bytes.size() > Manager::kMaxPendingReply) {
    return fail(textf("ответ %s: собеседник не забирает данные", from_));
  }
  // A copy, because the caller's view may end with the call while on_write still needs the bytes.
  queue_.emplace_back(bytes);
  queued_bytes_ += bytes.size();
  const std::uint64_t mine = ++queued_seq_;
  if (!writing_) {
    writing_ = true;
    write_next();
  }
  // An io thread must never wait for the loop it runs; the bytes are queued in order anyway.
  if (io_.get_executor().running_in_this_thread()) return {};
  // The wait gives up mu_, which lets on_write make progress. written_seq_ is checked before
  // closed_ is reported: a reply that went out just before the close has still succeeded.
  if (written_cv_.wait_for(lock, kReplyDeadline, [&] { return written_seq_ >= mine || closed_; })) {
    if (written_seq_ >= mine) return {};
    return fail(textf("ответ %s: %s", from_, write_error_), ErrorKind::Closed);
  }
  lock.unlock();
  // Half a message went out: the stream cannot be trusted any more.
  finish();
  return fail(textf("ответ %s: время ожидания истекло", from_), ErrorKind::Timeout);
}

// Needs a non-empty queue_ and writing_ set. The buffer points into the front string itself;
// emplace_back on a deque leaves references to its elements valid, so replies may be added during
// the write.
void Connection::write_next() {
  const std::string& front = queue_.front();
  socket_.async_write_some(asio::buffer(front.data() + front_offset_, front.size() - front_offset_),
                           [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_write(ec, n); });
}

void Connection::on_write(const error_code& ec, std::size_t n) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (ec) {
    write_error_ = reason(ec);
    lock.unlock();
    finish();
    return;
  }
  // A write may take part of the front entry: of 1000 bytes with 600 written, the next write_next
  // sends the other 400. Only a finished entry advances written_seq_ and wakes the waiting
  // threads.
  front_offset_ += n;
  if (front_offset_ >= queue_.front().size()) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    front_offset_ = 0;
    ++written_seq_;
    written_cv_.notify_all();
  }
  if (queue_.empty()) {
    writing_ = false;
    // The peer has ended its stream and no message can bring another reply, so the connection
    // closes as on_released left it to do.
    if (released_) {
      lock.unlock();
      finish();
    }
  } else {
    write_next();
  }
}

// ---- UDP --------------------------------------------------------------------------------------

// Thread rule: mu_ guards socket_ (every call on it), subs_, next_id_ and closed_. buf_ and
// sender_ belong to the receive chain.
class UdpServer : public std::enable_shared_from_this<UdpServer> {
 public:
  UdpServer(asio::io_context& io, std::string address, std::shared_ptr<const LogFn> log)
      : address_(std::move(address)), log_(std::move(log)), socket_(io), buf_(kDatagram) {}

  // Follows the same passes as TcpServer::open, and needs shared ownership for the same reason. No
  // other thread can reach the socket before receive_next, so mu_ is taken just for that.
  Result<void> open(const HostPort& hp) {
    error_code ec;
    for (const bool v6 : {true, false}) {
      if (!hp.host.empty() && !v6) break;
      const auto ep = DR_TRY(listen_endpoint<udp>(hp, v6));
      socket_.open(ep.protocol(), ec);
      if (ec) {
        if (hp.host.empty() && v6) continue;
        break;
      }
      if (ep.protocol() == udp::v6() && hp.host.empty()) socket_.set_option(asio::ip::v6_only(false), ec);
      socket_.set_option(asio::socket_base::broadcast(true), ec);
      socket_.bind(ep, ec);
      break;
    }
    if (ec) {
      error_code ignored;
      socket_.close(ignored);
      return fail(reason(ec));
    }
    // send_to runs with mu_ held; in this mode a full send buffer makes it return an error instead
    // of blocking everyone who needs the lock.
    socket_.non_blocking(true, ec);
    std::lock_guard lock(mu_);
    receive_next();
    return {};
  }

  std::uint64_t subscribe(PacketFn fn) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    subs_ = with_added(subs_, Subscriber{id, std::move(fn)});
    return id;
  }
  bool unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mu_);
    subs_ = without(subs_, id);
    if (subs_->empty()) closed_ = true;
    return closed_;
  }
  // Closing the socket completes the pending receive with an error; on_receive then sees closed_
  // and returns without logging it.
  void shut() {
    std::lock_guard lock(mu_);
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
  }
  const std::string& address() const { return address_; }

 private:
  void receive_next() {  // mu_ held
    socket_.async_receive_from(asio::buffer(buf_), sender_,
                               [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_receive(ec, n); });
  }

  // Takes the list under mu_ but delivers without it, so a subscriber may call the reply
  // operation, which locks mu_, from inside its callback.
  void on_receive(const error_code& ec, std::size_t n) {
    Subscribers subs;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      subs = subs_;
    }
    if (ec) {
      if (*log_) (*log_)(LogLevel::Warn, textf("UDP %s: приём прерван: %v", address_, reason(ec)));
      return;
    }
    // Copied because the next receive overwrites sender_, while the reply operation may be used
    // long after that.
    const udp::endpoint to = sender_;
    // A message still held by a subscriber must not keep the server and its socket alive; once the
    // server is gone, its reply fails as Closed.
    std::weak_ptr<UdpServer> weak = weak_from_this();
    auto reply = std::make_shared<const ReplyFn>([weak, to](std::string_view bytes) -> Result<void> {
      const auto self = weak.lock();
      if (!self) return fail("сокет закрыт", ErrorKind::Closed);
      return self->send_to(to, bytes);
    });
    deliver(subs, std::string_view(buf_.data(), n), endpoint_text(to), reply);
    std::lock_guard lock(mu_);
    // The next receive starts after deliver has returned, because it reuses buf_ and sender_. A
    // shut during the delivery ends the chain here.
    if (!closed_) receive_next();
  }

  Result<void> send_to(const udp::endpoint& to, std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (closed_) return fail(textf("ответ %s: сокет закрыт", endpoint_text(to)), ErrorKind::Closed);
    error_code ec;
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
    if (ec) return fail(textf("ответ %s: %s", endpoint_text(to), reason(ec)));
    return {};
  }

  const std::string address_;
  const std::shared_ptr<const LogFn> log_;
  std::mutex mu_;
  udp::socket socket_;
  Subscribers subs_ = std::make_shared<const std::vector<Subscriber>>();
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
  std::vector<char> buf_;
  udp::endpoint sender_;
};

// ---- One TCP send -----------------------------------------------------------------------------

// Every step runs on the send's own strand; the deadline timer closes the socket, which ends the
// step in progress.
class TcpSend : public std::enable_shared_from_this<TcpSend> {
 public:
  using Counter = std::shared_ptr<std::atomic<std::size_t>>;

  // `in_flight` was counted up for this send; it is counted down once the send is over.
  TcpSend(asio::io_context& io, Counter in_flight, std::string address, std::string data, bool wait_reply,
          std::chrono::milliseconds timeout, Framing framing, SendDone done)
      : in_flight_(std::move(in_flight)), strand_(asio::make_strand(io)), resolver_(strand_), socket_(strand_), timer_(strand_),
        address_(std::move(address)), data_(std::move(data)), wait_reply_(wait_reply),
        timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultSendTimeout)),
        separator_(framing.separator()), raw_(framing.mode == "raw"), done_(std::move(done)) {}

  // Covers a send destroyed before finish ran, for instance when the io_context drops its
  // handlers; otherwise its place in the count would stay taken.
  ~TcpSend() { release(); }
  TcpSend(const TcpSend&) = delete;
  TcpSend& operator=(const TcpSend&) = delete;

  // Posts the first step, so the caller's thread does not touch the state. The handler of each
  // step holds a shared pointer, and these keep the send alive until it is over.
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->resolve(); });
  }
  // Takes effect when the strand gets to it. If the send has finished by then, finish ignores the
  // call and the earlier result stands.
  void cancel() {
    asio::post(strand_, [self = shared_from_this()] { self->finish(fail("отправка отменена", ErrorKind::Closed)); });
  }

 private:
  enum class Step { Connect, Write, Read };

  // Starts a new deadline for `step` and thereby cancels the wait of the step before it.
  void arm(Step step) {
    step_ = step;
    timer_.expires_after(timeout_);
    timer_.async_wait([self = shared_from_this(), step](const error_code& ec) {
      // A timer that expired just before it was armed again can still deliver its handler without
      // an error. Comparing the steps keeps a late Connect deadline from closing the socket during
      // Write.
      if (ec || self->finished_ || self->step_ != step) return;
      self->timed_out_ = true;
      error_code ignored;
      self->resolver_.cancel();
      self->socket_.close(ignored);
    });
  }

  // Closing the socket at the deadline makes the pending step report an aborted operation; the
  // flag turns that into the time-out the caller should see.
  std::string cause(const error_code& ec) const { return timed_out_ ? "время ожидания истекло" : reason(ec); }

  void resolve() {
    if (finished_) return;
    auto hp = split_host_port(address_);
    if (!hp) return finish(fail(textf("подключение к %s: %w", address_, hp.error())));
    if (hp->host.empty()) hp->host = "127.0.0.1";  // as a dial to ":port" reaches this machine
    // Armed before the resolve and not again before the connect, so both share one time-out.
    arm(Step::Connect);
    resolver_.async_resolve(hp->host, std::to_string(hp->port),
                            [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type results) {
                              self->on_resolve(ec, std::move(results));
                            });
  }

  void on_resolve(const error_code& ec, tcp::resolver::results_type results) {
    if (finished_) return;
    if (ec) return finish(fail(textf("подключение к %s: %s", address_, cause(ec))));
    // Tries the resolved endpoints in order until one connects, all of them within the same
    // deadline.
    asio::async_connect(socket_, results, [self = shared_from_this()](const error_code& e, const tcp::endpoint&) {
      self->on_connect(e);
    });
  }

  void on_connect(const error_code& ec) {
    if (finished_) return;
    if (ec) return finish(fail(textf("подключение к %s: %s", address_, cause(ec))));
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    arm(Step::Write);
    // Sends the whole of data_, which is a member and so outlives the write through `self`.
    asio::async_write(socket_, asio::buffer(data_), [self = shared_from_this()](const error_code& e, std::size_t) {
      self->on_write(e);
    });
  }

  void on_write(const error_code& ec) {
    if (finished_) return;
    if (ec) return finish(fail(textf("отправка в %s: %s", address_, cause(ec))));
    // An empty optional means success without a reply, as opposed to an empty string, which is a
    // reply with no content.
    if (!wait_reply_) return finish(std::optional<std::string>{});
    // Armed once for the whole reply and not for each read, so a peer that sends a byte now and
    // then cannot stretch the wait.
    arm(Step::Read);
    read_next();
  }

  void read_next() {
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  // Raw mode finishes with the first bytes read. Otherwise chunks collect in reply_ until a
  // separator appears, and what follows it is dropped: "ok\r\nmore" gives "ok". A stream that ends
  // without a separator gives the bytes collected so far, and fails only if there are none.
  void on_read(const error_code& ec, std::size_t n) {
    if (finished_) return;
    if (raw_) {
      if (n == 0) return finish(fail(textf("ответ не получен: %s", cause(ec))));
      return finish(std::optional<std::string>(std::string(buf_.data(), n)));
    }
    const std::size_t scan = reply_.size();
    reply_.append(buf_.data(), n);
    if (const auto pos = reply_.find(separator_, scan); pos != std::string::npos) {
      return finish(std::optional<std::string>(std::string(trim_terminators(reply_.substr(0, pos + 1), separator_))));
    }
    if (ec) {
      if (reply_.empty()) return finish(fail(textf("ответ не получен: %s", cause(ec))));
      return finish(std::optional<std::string>(std::string(trim_terminators(reply_, separator_))));
    }
    // Checked after the search, so it applies to a reply that still has no separator.
    if (reply_.size() > Manager::kMaxLine) {
      return finish(fail(textf("ответ не получен: больше %d байт без разделителя", Manager::kMaxLine)));
    }
    read_next();
  }

  // Resetting the pointer makes a second call harmless; finish and the destructor both come
  // through here.
  void release() {
    if (in_flight_) in_flight_->fetch_sub(1);
    in_flight_.reset();
  }

  // finished_ is set first, so handlers aborted by the cancels and the close below return at their
  // first check. The place in the count is given back before `done` runs, so a callback that
  // starts another send can use it.
  void finish(SendResult result) {
    if (finished_) return;
    finished_ = true;
    release();
    error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    socket_.close(ignored);
    // Moved out of the member, so whatever the callback captured is freed when this function ends
    // and not when the last handler lets go of the send.
    auto done = std::move(done_);
    if (done) done(std::move(result));
  }

  Counter in_flight_;
  // The resolver, the socket and the timer are built on this strand, so their handlers run one at
  // a time and the state below needs no mutex.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const std::string address_;
  const std::string data_;
  const bool wait_reply_;
  const std::chrono::milliseconds timeout_;
  const char separator_;
  const bool raw_;
  SendDone done_;
  Step step_ = Step::Connect;
  bool timed_out_ = false;
  bool finished_ = false;
  std::array<char, kReadChunk> buf_{};
  std::string reply_;
};

}  // namespace

// ---- Manager ----------------------------------------------------------------------------------

// Thread rule: mu_ guards tcp_ and udp_; a server's own lock is taken after it, never before.
struct Manager::Impl {
  Impl(asio::io_context& io_in, LogFn log_in) : io(io_in), log(std::make_shared<const LogFn>(std::move(log_in))) {}

  asio::io_context& io;
  const std::shared_ptr<const LogFn> log;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TcpServer>, std::less<>> tcp_servers;
  std::map<std::string, std::shared_ptr<UdpServer>, std::less<>> udp_servers;
  // Shared with the sends, which may outlive the manager and still have to count themselves down.
  const std::shared_ptr<std::atomic<std::size_t>> sends = std::make_shared<std::atomic<std::size_t>>(0);

  void logf(LogLevel level, std::string text) const {
    if (*log) (*log)(level, std::move(text));
  }
};

Manager::Manager(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() { close(); }

std::shared_ptr<Manager> Manager::create(asio::io_context& io, LogFn log) {
  return std::shared_ptr<Manager>(new Manager(std::make_shared<Impl>(io, std::move(log))));
}

// The first listen on an address creates and opens the server under the manager's lock, so two
// callers cannot both try to bind it; later ones find it in the map. The result is an operation
// that undoes this one subscription.
Result<CancelFn> Manager::listen_tcp(std::string_view address, const Framing& framing, PacketFn callback) {
  // Built from the text as given, so two spellings of one address count as two addresses.
  std::string key = "tcp:" + std::string(address);
  const auto taken = [&](const Error& e) { return fail(textf("не удалось занять TCP-порт %s: %w", address, e)); };
  auto hp = split_host_port(address);
  if (!hp) return taken(hp.error());
  std::shared_ptr<TcpServer> server;
  {
    std::lock_guard lock(impl_->mu);
    if (const auto it = impl_->tcp_servers.find(key); it != impl_->tcp_servers.end()) {
      server = it->second;
    } else {
      server = std::make_shared<TcpServer>(impl_->io, std::string(address), framing, impl_->log);
      // A failed open returns before the emplace: the map keeps no dead entry, and the next listen
      // on this address tries again.
      if (auto opened = server->open(*hp); !opened) return taken(opened.error());
      impl_->tcp_servers.emplace(key, server);
      impl_->logf(LogLevel::Info, textf("слушаю TCP %s", address));
    }
  }
  const std::uint64_t id = server->subscribe(std::move(callback));
  std::weak_ptr<Impl> weak = impl_;
  // Holds the manager's state weakly, so it may outlive the manager and then does nothing.
  return CancelFn([weak, key = std::move(key), id] {
    const auto impl = weak.lock();
    if (!impl) return;
    std::shared_ptr<TcpServer> last;
    {
      std::lock_guard lock(impl->mu);
      const auto it = impl->tcp_servers.find(key);
      if (it == impl->tcp_servers.end()) return;
      if (it->second->unsubscribe(id)) {
        // Taken out of the map under the lock but shut after it, so closing many connections does
        // not hold up other addresses. With the entry gone, a new listen opens a fresh server.
        last = it->second;
        impl->tcp_servers.erase(it);
      }
    }
    if (!last) return;
    last->shut();
    impl->logf(LogLevel::Info, textf("закрыт TCP-порт %s", last->address()));
  });
}

// Works like listen_tcp with a map of its own, so TCP and UDP may use the same port number side by
// side. There is no framing: one datagram is one message.
Result<CancelFn> Manager::listen_udp(std::string_view address, PacketFn callback) {
  std::string key = "udp:" + std::string(address);
  const auto taken = [&](const Error& e) { return fail(textf("не удалось занять UDP-порт %s: %w", address, e)); };
  auto hp = split_host_port(address);
  if (!hp) return taken(hp.error());
  std::shared_ptr<UdpServer> server;
  {
    std::lock_guard lock(impl_->mu);
    if (const auto it = impl_->udp_servers.find(key); it != impl_->udp_servers.end()) {
      server = it->second;
    } else {
      server = std::make_shared<UdpServer>(impl_->io, std::string(address), impl_->log);
      if (auto opened = server->open(*hp); !opened) return taken(opened.error());
      impl_->udp_servers.emplace(key, server);
      impl_->logf(LogLevel::Info, textf("слушаю UDP %s", address));
    }
  }
  const std::uint64_t id = server->subscribe(std::move(callback));
  std::weak_ptr<Impl> weak = impl_;
  return CancelFn([weak, key = std::move(key), id] {
    const auto impl = weak.lock();
    if (!impl) return;
    std::shared_ptr<UdpServer> last;
    {
      std::lock_guard lock(impl->mu);
      const auto it = impl->udp_servers.find(key);
      if (it == impl->udp_servers.end()) return;
      if (it->second->unsubscribe(id)) {
        last = it->second;
        impl->udp_servers.erase(it);
      }
    }
    if (!last) return;
    last->shut();
    impl->logf(LogLevel::Info, textf("закрыт UDP-порт %s", last->address()));
  });
}

CancelFn Manager::send_tcp(std::string_view address, std::string data, bool wait_reply,
                           std::chrono::milliseconds timeout, Framing framing, SendDone done) {
  // fetch_add returns the count before this send: 255 lets it through as the 256th, 256 refuses it
  // and the addition is taken back. After that TcpSend owns the place and gives it back itself.
  if (impl_->sends->fetch_add(1) >= kMaxSends) {
    impl_->sends->fetch_sub(1);
    // Posted and not called directly, so `done` does not run inside send_tcp, where the caller may
    // hold a lock that its callback needs.
    asio::post(impl_->io, [done = std::move(done), address = std::string(address)] {
      if (done) {
        done(fail(textf("отправка в %s: слишком много одновременных отправок (%d)", address, kMaxSends)));
      }
    });
    return [] {};
  }
  auto op = std::make_shared<TcpSend>(impl_->io, impl_->sends, std::string(address), std::move(data), wait_reply,
                                      timeout, std::move(framing), std::move(done));
  op->start();
  // The pending handlers keep the send alive, not the returned operation, so a caller that stores
  // it holds no socket open; once the send is gone it does nothing.
  std::weak_ptr<TcpSend> weak = op;
  return [weak] {
    if (auto o = weak.lock()) o->cancel();
  };
}

// Resolves and sends on the calling thread, so the result is known on return. Success means that
// the system took the datagram, not that it arrived.
Result<void> Manager::send_udp(std::string_view address, std::string_view data, bool /*broadcast*/) {
  const auto unparsed = [&](const std::string& why) { return fail(textf("адрес %s не разобран: %s", address, why)); };
  auto hp = split_host_port(address);
  if (!hp) return unparsed(hp.error().text());
  // An empty host means this machine when sending, unlike listening, where it means every
  // interface.
  if (hp->host.empty()) hp->host = "127.0.0.1";
  auto addr = resolve_one(hp->host);
  if (!addr) return unparsed(addr.error().text());
  const udp::endpoint to(*addr, hp->port);
  udp::socket socket(impl_->io);
  error_code ec;
  socket.open(to.protocol(), ec);
  if (ec) return fail(textf("не удалось открыть UDP-сокет: %s", reason(ec)));
  // Broadcast is allowed on every datagram socket, so a subnet address works whatever the block says.
  socket.set_option(asio::socket_base::broadcast(true), ec);
  set_send_timeout(socket.native_handle(), std::chrono::seconds(3));
  socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  // The close gets an error code of its own, so that the outcome of the send is still in ec for
  // the check below.
  error_code ignored;
  socket.close(ignored);
  if (ec) return fail(textf("отправка UDP на %s: %s", address, reason(ec)));
  return {};
}

// Empties both maps under the lock and shuts the servers after it. A second call, such as the
// destructor's after an explicit close, finds nothing left to shut.
void Manager::close() {
  std::map<std::string, std::shared_ptr<TcpServer>, std::less<>> tcp_servers;
  std::map<std::string, std::shared_ptr<UdpServer>, std::less<>> udp_servers;
  {
    std::lock_guard lock(impl_->mu);
    tcp_servers.swap(impl_->tcp_servers);
    udp_servers.swap(impl_->udp_servers);
  }
  for (auto& [key, s] : tcp_servers) s->shut();
  for (auto& [key, s] : udp_servers) s->shut();
}

}  // namespace dororiruvi::netio
