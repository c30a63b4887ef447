#pragma once
// The byte stream under one MQTT connection attempt: plain TCP, TLS, WebSocket or WebSocket
// over TLS. It resolves the broker's name, connects, checks the broker's certificate and does
// the WebSocket upgrade; above it the session sees one stream of bytes whatever the transport.
// Private to the component: the Asio, Beast and OpenSSL types stay out of client.h.
//
// Thread rule: a Stream belongs to the strand it was made on; every call and every completion
// runs there. Each attempt makes a new one (a TLS stream cannot be used again after a
// failure), and completion handlers hold it so that it outlives their operations.

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "base/error.h"
#include "mqtt/client.h"

namespace dororiruvi::mqtt::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// True when a read ended because the broker closed the stream (at any of its layers).
bool is_orderly_close(const ErrorCode& ec);

class Stream {
 public:
  using TcpSocket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<TcpSocket>;
  using WsStream = boost::beast::websocket::stream<TcpSocket>;
  using WssStream = boost::beast::websocket::stream<TlsStream>;

  // A stream for options.transport; fails only when the TLS context cannot be set up (the CA
  // file is read afresh for every attempt, so a file the user fixes is picked up by the next).
  static Result<std::shared_ptr<Stream>> create(const Strand& strand, const ClientOptions& options);

  explicit Stream(const Strand& strand) : resolver_(strand) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Resolve, connect (TCP_NODELAY set), TLS handshake with verification, WebSocket upgrade with
  // the "mqtt" subprotocol, as the transport needs. `done` runs on the strand once, with the
  // text a user reads on failure; after close() it may still run, with some error.
  using OpenDone = std::function<void(Result<void>)>;
  static void open(const std::shared_ptr<Stream>& self, const Strand& strand, const ClientOptions& options,
                   OpenDone done);

  // Ends every operation (their handlers run with an error) and closes the socket.
  void close();
  // Asks the kernel to acknowledge what was read at once instead of delaying the ACK.
  void quickack();
  // The socket of a plain TCP stream, for writes straight from the caller's thread; -1 otherwise.
  int plain_fd();

  // Handler: void(ErrorCode, std::size_t). A whole buffer goes as one write, and over
  // WebSocket as one binary message.
  template <class Handler>
  void async_write(boost::asio::const_buffer bytes, Handler&& handler) {
    std::visit(Overloaded{[](std::monostate&) {},
                          [&](WsStream& ws) { ws.async_write(bytes, std::forward<Handler>(handler)); },
                          [&](WssStream& ws) { ws.async_write(bytes, std::forward<Handler>(handler)); },
                          [&](auto& s) { boost::asio::async_write(s, bytes, std::forward<Handler>(handler)); }},
               stream_);
  }

  template <class Handler>
  void async_read_some(boost::asio::mutable_buffer into, Handler&& handler) {
    std::visit(Overloaded{[](std::monostate&) {},
                          [&](auto& s) { s.async_read_some(into, std::forward<Handler>(handler)); }},
               stream_);
  }

  // After the DISCONNECT is out: ends our side and lets the broker close its own after reading
  // it (the read then ends). Closing at once could reset the connection and lose the goodbye on
  // the way. Over WebSocket the peer expects a close frame. Begun once; later calls do nothing.
  // The handler (void(ErrorCode)) holds the stream until the close frame is written.
  template <class Handler>
  void end_after_goodbye(Handler&& handler) {
    if (std::exchange(goodbye_started_, true)) return;
    namespace websocket = boost::beast::websocket;
    std::visit(Overloaded{[&](WsStream& ws) { ws.async_close(websocket::close_code::normal, std::forward<Handler>(handler)); },
                          [&](WssStream& ws) { ws.async_close(websocket::close_code::normal, std::forward<Handler>(handler)); },
                          [&](std::monostate&) {},
                          [&](auto& s) {
                            ErrorCode ignored;
                            boost::beast::get_lowest_layer(s).shutdown(TcpSocket::shutdown_send, ignored);
                          }},
               stream_);
  }

 private:
  TcpSocket& socket();
  SSL* ssl_handle();

  struct Opening;  // the steps of open(), in stream.cpp

  std::shared_ptr<boost::asio::ssl::context> tls_;  // used by the stream, so declared before it
  std::variant<std::monostate, TcpSocket, TlsStream, WsStream, WssStream> stream_;
  boost::asio::ip::tcp::resolver resolver_;
  bool goodbye_started_ = false;
};

}  // namespace dororiruvi::mqtt::detail
