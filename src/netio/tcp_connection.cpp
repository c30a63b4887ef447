/*
 * Carries one TCP peer's traffic both ways. Incoming bytes go from read_next through on_read to
 * feed, which cuts them at the separator, or passes chunks on whole in raw mode, and hands them to
 * the listener's subscribers along with a reply operation. Replies are tried directly on the
 * socket, and what it does not take is queued and drained by write_next and on_write. mu_ guards
 * the closed flag and the write state. finish takes mu_ through close, so callers release it
 * first.
 */
#include "netio/tcp_connection.h"

#include <boost/asio/write.hpp>

#include "base/text.h"
#include "netio/address.h"
#include "netio/listener.h"
#include "netio/tcp_listener.h"

namespace dororiruvi::netio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpConnection::TcpConnection(tcp::socket socket, const std::shared_ptr<TcpListener>& listener, asio::io_context& io,
                             ManualClock* clock)
    : listener_(listener), io_(io), separator_(listener->framing().separator()),
      raw_(listener->framing().mode == "raw"), socket_(std::move(socket)), linger_timer_(io.get_executor(), clock) {
  // The error_code overloads keep a peer that has already gone from making the constructor throw.
  error_code ec;
  from_ = endpoint_text(socket_.remote_endpoint(ec));
  socket_.set_option(tcp::no_delay(true), ec);
  // Replies are written straight from the caller's thread when the socket takes them at once.
  socket_.non_blocking(true, ec);
}

// Needs a shared_ptr owner already in place, so it cannot be folded into the constructor. The
// lambdas hold weak pointers because reply_fn_ is a member: a strong one would keep the connection
// alive through itself.
void TcpConnection::start() {
  std::weak_ptr<TcpConnection> weak = weak_from_this();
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

void TcpConnection::read_next() {
  // The captured self keeps buf_ alive until the handler runs. The next read starts only after
  // on_read is done with buf_.
  socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->on_read(ec, n);
  });
}

void TcpConnection::on_read(const error_code& ec, std::size_t n) {
  const auto listener = listener_.lock();
  if (!listener) return finish();
  if (n > 0 && !feed(std::string_view(buf_.data(), n))) {
    listener->log(LogLevel::Warn, textf("TCP %s: от %s пришло больше %d байт без разделителя — соединение закрыто",
                                      listener->address(), from_, Manager::kMaxLine));
    return finish();
  }
  if (ec) {
    // A stream that ends without a final separator still yields its last message.
    if (!raw_ && !pending_.empty()) {
      const auto last = trim_terminators(pending_, separator_);
      if (!last.empty()) deliver(listener->subscribers(), last, from_, reply_fn_);
    }
    // End of stream only means the peer stopped sending, so replies may still go out.
    if (ec == asio::error::eof) return linger();
    return finish();
  }
  std::lock_guard lock(mu_);
  if (!closed_) read_next();
}

// The timer is armed before the reset because dropping the last reference runs on_released, which
// may finish at once and cancel it. The reset stays outside the lock since on_released takes mu_.
void TcpConnection::linger() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    linger_timer_.start(kReplyDeadline, [self = shared_from_this()] { self->finish(); });
  }
  // From here only the delivered messages hold the reply operation.
  reply_fn_.reset();
}

void TcpConnection::on_released() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    released_ = true;
    if (writing_) return;  // on_write closes once the queue is out
  }
  finish();
}

bool TcpConnection::feed(std::string_view chunk) {
  const auto listener = listener_.lock();
  if (!listener) return false;
  if (raw_) {
    deliver(listener->subscribers(), chunk, from_, reply_fn_);
    return true;
  }
  // Bytes kept from earlier chunks hold no separator, so the search begins at the new ones. With
  // "ab" pending and "c\nd" arriving under a newline separator, scan is 2, pos is 3, "abc\n" is
  // cut and trimmed, and "d" stays.
  std::size_t scan = pending_.size();
  pending_.append(chunk);
  std::size_t start = 0;
  Listener::Subscribers subs;
  for (;;) {
    const auto pos = pending_.find(separator_, scan);
    if (pos == std::string::npos) break;
    if (!subs) subs = listener->subscribers();
    deliver(subs, trim_terminators(std::string_view(pending_).substr(start, pos + 1 - start), separator_), from_,
            reply_fn_);
    start = pos + 1;
    scan = start;
  }
  pending_.erase(0, start);
  // The limit applies to the unfinished remainder, after complete messages have been cut off.
  return pending_.size() <= Manager::kMaxLine;
}

void TcpConnection::finish() {
  close();
  if (const auto listener = listener_.lock()) listener->remove(shared_from_this());
}

void TcpConnection::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // An earlier write error is kept, so waiting replies report the real cause.
  if (write_error_.empty()) write_error_ = "соединение закрыто";
  error_code ignored;
  linger_timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  written_cv_.notify_all();
}

Result<void> TcpConnection::reply(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (closed_) return fail(textf("ответ %s: %s", from_, write_error_), ErrorKind::Closed);
  // A direct write is allowed only with nothing in flight, or these bytes would overtake the
  // queue.
  if (!writing_) {
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      const std::string text = reason(ec);
      lock.unlock();
      finish();
      return fail(textf("ответ %s: %s", from_, text));
    }
    // If 4 of 10 bytes were taken, the other 6 go on to the queue.
    if (!ec) bytes.remove_prefix(n);
    if (bytes.empty()) return {};
  }
  if (queued_bytes_ + bytes.size() > Manager::kMaxPendingReply) {
    return fail(textf("ответ %s: собеседник не забирает данные", from_));
  }
  queue_.emplace_back(bytes);
  queued_bytes_ += bytes.size();
  // Entries leave in order, so written_seq_ reaching this number means this entry is out.
  const std::uint64_t mine = ++queued_seq_;
  if (!writing_) {
    writing_ = true;
    write_next();
  }
  // An io thread must never wait for the loop it runs; the bytes are queued in order anyway.
  if (io_.get_executor().running_in_this_thread()) return {};
  if (written_cv_.wait_for(lock, kReplyDeadline, [&] { return written_seq_ >= mine || closed_; })) {
    if (written_seq_ >= mine) return {};
    return fail(textf("ответ %s: %s", from_, write_error_), ErrorKind::Closed);
  }
  lock.unlock();
  // Half a message went out: the stream cannot be trusted any more.
  finish();
  return fail(textf("ответ %s: время ожидания истекло", from_), ErrorKind::Timeout);
}

// Called with mu_ held and a non-empty queue. The front entry must stay put until on_write, as the
// socket reads from its memory.
void TcpConnection::write_next() {
  const std::string& front = queue_.front();
  socket_.async_write_some(asio::buffer(front.data() + front_offset_, front.size() - front_offset_),
                           [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_write(ec, n); });
}

void TcpConnection::on_write(const error_code& ec, std::size_t n) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (ec) {
    write_error_ = reason(ec);
    lock.unlock();
    finish();
    return;
  }
  // A partial write keeps the entry: after 4 of 6 bytes the offset is 4 and write_next sends the
  // last 2.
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
    // The reply operation was released while writes were pending, so the close put off by
    // on_released happens here.
    if (released_) {
      lock.unlock();
      finish();
    }
  } else {
    write_next();
  }
}

}  // namespace dororiruvi::netio
