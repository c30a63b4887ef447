/*
 * Carries out one send as a chain of asynchronous steps on a strand: resolve, connect, write and,
 * if asked, read a reply. Each handler holds a shared pointer to the object, which keeps it alive
 * while a step is pending, so a shared_ptr must own it before start(). Every outcome ends in
 * finish(), which acts on the first one; handlers that arrive later see finished_ and return.
 */
#include "netio/tcp_send.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"
#include "netio/address.h"

namespace dororiruvi::netio {
namespace {

constexpr auto kDefaultSendTimeout = std::chrono::seconds(3);

}  // namespace

namespace asio = boost::asio;

// A time-out of zero or less selects the default of three seconds.
TcpSend::TcpSend(asio::io_context& io, ManualClock* clock, Counter in_flight, std::string address, std::string data,
                 AwaitReply await_reply, std::chrono::milliseconds timeout, Framing framing, SendDone done)
    : in_flight_(std::move(in_flight)), strand_(asio::make_strand(io)), resolver_(strand_), socket_(strand_),
      timer_(strand_, clock), address_(std::move(address)), data_(std::move(data)), await_reply_(await_reply),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultSendTimeout)),
      separator_(framing.separator()), raw_(framing.mode == "raw"), done_(std::move(done)) {}

// Covers a send dropped before finish(); after finish() the counter pointer is empty, so nothing
// is counted down twice.
TcpSend::~TcpSend() { release(); }

void TcpSend::start() {
  asio::post(strand_, [self = shared_from_this()] { self->resolve(); });
}

void TcpSend::cancel() {
  asio::post(strand_, [self = shared_from_this()] { self->finish(fail("отправка отменена", ErrorKind::Closed)); });
}

void TcpSend::arm(Step step) {
  step_ = step;
  timer_.start(timeout_, [self = shared_from_this(), step] {
    // A timer handler may already be queued when the next step is armed. Comparing the captured
    // step keeps a late Connect deadline from closing the socket during Write.
    if (self->finished_ || self->step_ != step) return;
    // Set before the close, so that cause() reports the time-out and not the abort error the close
    // produces.
    self->timed_out_ = true;
    error_code ignored;
    self->resolver_.cancel();
    self->socket_.close(ignored);
  });
}

std::string TcpSend::cause(const error_code& ec) const { return timed_out_ ? "время ожидания истекло" : reason(ec); }

void TcpSend::resolve() {
  if (finished_) return;
  auto hp = split_host_port(address_);
  if (!hp) return finish(fail(textf("подключение к %s: %w", address_, hp.error())));
  if (hp->host.empty()) hp->host = "127.0.0.1";  // as a dial to ":port" reaches this machine
  arm(Step::Connect);
  resolver_.async_resolve(hp->host, std::to_string(hp->port),
                          [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type results) {
                            self->on_resolve(ec, std::move(results));
                          });
}

void TcpSend::on_resolve(const error_code& ec, tcp::resolver::results_type results) {
  if (finished_) return;
  if (ec) return finish(fail(textf("подключение к %s: %s", address_, cause(ec))));
  asio::async_connect(socket_, results, [self = shared_from_this()](const error_code& e, const tcp::endpoint&) {
    self->on_connect(e);
  });
}

void TcpSend::on_connect(const error_code& ec) {
  if (finished_) return;
  if (ec) return finish(fail(textf("подключение к %s: %s", address_, cause(ec))));
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  arm(Step::Write);
  asio::async_write(socket_, asio::buffer(data_), [self = shared_from_this()](const error_code& e, std::size_t) {
    self->on_write(e);
  });
}

void TcpSend::on_write(const error_code& ec) {
  if (finished_) return;
  if (ec) return finish(fail(textf("отправка в %s: %s", address_, cause(ec))));
  if (await_reply_ == AwaitReply::No) return finish(std::optional<std::string>{});
  // One deadline for the whole reply: read_next() does not arm again, so a peer that sends slowly
  // gains no time.
  arm(Step::Read);
  read_next();
}

void TcpSend::read_next() {
  socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->on_read(ec, n);
  });
}

void TcpSend::on_read(const error_code& ec, std::size_t n) {
  if (finished_) return;
  if (raw_) {
    if (n == 0) return finish(fail(textf("ответ не получен: %s", cause(ec))));
    return finish(std::optional<std::string>(std::string(buf_.data(), n)));
  }
  // The separator is one character, so only the new bytes need searching. With a newline
  // separator, "ab" held and "c\nd" arriving, the search starts at 2, finds 3 and passes "abc\n"
  // on to be trimmed; the "d" is dropped.
  const std::size_t scan = reply_.size();
  reply_.append(buf_.data(), n);
  if (const auto pos = reply_.find(separator_, scan); pos != std::string::npos) {
    return finish(std::optional<std::string>(std::string(trim_terminators(reply_.substr(0, pos + 1), separator_))));
  }
  // A stream that ends after some bytes still gives a reply without its separator; only an empty
  // one is a failure.
  if (ec) {
    if (reply_.empty()) return finish(fail(textf("ответ не получен: %s", cause(ec))));
    return finish(std::optional<std::string>(std::string(trim_terminators(reply_, separator_))));
  }
  if (reply_.size() > Manager::kMaxLine) {
    return finish(fail(textf("ответ не получен: больше %d байт без разделителя", Manager::kMaxLine)));
  }
  read_next();
}

void TcpSend::release() {
  if (in_flight_) in_flight_->fetch_sub(1);
  in_flight_.reset();
}

void TcpSend::finish(SendResult result) {
  if (finished_) return;
  // Set first, so the handlers aborted by the cancels and the close below return at once.
  finished_ = true;
  release();
  error_code ignored;
  timer_.cancel();
  resolver_.cancel();
  socket_.close(ignored);
  auto done = std::move(done_);
  if (done) done(std::move(result));
}

}  // namespace dororiruvi::netio
