/*
 * Measures the service's web side over loopback with blocking Beast calls. web_get opens a
 * connection, sends one GET, reads the whole answer and returns it with its time. Editor::connect
 * does the TCP connect and the WebSocket handshake on the caller's thread, and starts the reader
 * thread only when both have succeeded. From then on the reader alone reads the socket, and
 * callers see its progress through the relaxed atomic counters. The destructor has to end that
 * read and join the thread before the socket and the counters go away.
 */
#include "e2e/web_probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.h"

namespace dororiruvi::bench {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::endpoint loopback(int port) {
  return {net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

}  // namespace

Result<WebReply> web_get(int port, const std::string& target, bool gzip, std::chrono::milliseconds timeout) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  beast::error_code ec;
  stream.connect(loopback(port), ec);
  if (ec) return fail(textf("GET %s: %s", target, ec.message()));
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, textf("127.0.0.1:%d", port));
  if (gzip) req.set(http::field::accept_encoding, "gzip");
  // Started after the connect, so the reported time leaves out connection setup.
  const auto start = std::chrono::steady_clock::now();
  http::write(stream, req, ec);
  if (ec) return fail(textf("GET %s: %s", target, ec.message()));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response body is 8 MB, and a larger answer would fail the read;
  // this raises it to 256 MiB.
  parser.body_limit(256 * 1024 * 1024);
  http::read(stream, buffer, parser, ec);
  if (ec) return fail(textf("GET %s: %s", target, ec.message()));
  WebReply reply;
  reply.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  auto res = parser.release();
  reply.status = static_cast<int>(res.result_int());
  reply.encoding = std::string(res[http::field::content_encoding]);
  reply.body = std::move(res.body());
  return reply;
}

// Keeps the Beast types out of the header. io is declared first because ws is built on it and must
// be destroyed before it.
struct Editor::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

Editor::Editor() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<Editor>> Editor::connect(int port) {
  std::unique_ptr<Editor> editor(new Editor());
  auto& ws = editor->impl_->ws;
  beast::error_code ec;
  ws.next_layer().connect(loopback(port), ec);
  if (ec) return fail("live channel: " + ec.message());
  ws.handshake(textf("127.0.0.1:%d", port), "/ws", ec);
  if (ec) return fail("live channel: " + ec.message());
  // The Editor stays at one heap address when its unique_ptr is moved, and the destructor joins
  // the reader, so this pointer holds for the thread's whole life.
  Editor* self = editor.get();
  editor->reader_ = std::thread([self] {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code e;
      const std::size_t n = self->impl_->ws.read(buffer, e);
      if (e) break;
      self->bytes_.fetch_add(n, std::memory_order_relaxed);
      self->messages_.fetch_add(1, std::memory_order_relaxed);
      // read appends to the buffer, so without this the messages would pile up in memory.
      buffer.consume(buffer.size());
    }
    self->closed_.store(true, std::memory_order_relaxed);
  });
  return editor;
}

Editor::~Editor() {
  beast::error_code ec;
  // Shutting the socket down ends the reader's blocking read.
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  // After a failed connect or handshake there is no thread, hence the check. The close waits for
  // the join, so the reader never uses a closed socket.
  if (reader_.joinable()) reader_.join();
  impl_->ws.next_layer().close(ec);
}

}  // namespace dororiruvi::bench
