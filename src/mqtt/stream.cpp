/*
 * Builds the transport layers for one broker connection and brings them up from the bottom.
 * create() puts the layered type that the transport needs into stream_, after making a TLS context
 * where one is wanted. open() then starts an Opening, whose steps run as a chain of completion
 * handlers on the strand: resolve, connect, TLS handshake, WebSocket upgrade, skipping the layers
 * the transport lacks. A step that fails hands its error to finish(), which gives the caller the
 * result. close() and quickack() work on the socket at the bottom, whatever lies above it.
 */
#include "stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/http/field.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string>

#include "base/text.h"

namespace dororiruvi::mqtt::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

bool uses_tls(Transport t) { return t == Transport::Tls || t == Transport::WebSocketTls; }

// With no ca_file the system's store is trusted; with one, just the certificates in that file are,
// and the system's store is not added to them.
Result<std::shared_ptr<ssl::context>> make_tls_context(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // tls_client negotiates the version, so this floor is what refuses brokers that offer nothing
  // newer than TLS 1.1.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  ErrorCode ec;
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail(textf("хранилище сертификатов системы недоступно: %s", ec.message()));
    return ctx;
  }
  // Opening the file first tells a missing or unreadable file from one that is not PEM; after this
  // check a load error is reported as a matter of content.
  std::ifstream probe(ca_file);
  if (!probe) {
    // Copied at once, since later library calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return fail(textf("файл сертификатов CA %s не найден", ca_file), ErrorKind::NotFound);
    return fail(textf("файл сертификатов CA %s не читается: %s", ca_file, std::strerror(err)));
  }
  ctx->load_verify_file(ca_file, ec);
  if (ec) return fail(textf("файл сертификатов CA %s не содержит сертификатов в формате PEM", ca_file));
  return ctx;
}

// Why the broker's certificate was refused, in words a user can act on.
std::string verify_error_text(long result, const std::string& host) {
  switch (result) {
    // For each of these no chain to a trusted authority could be built or proved, so they share
    // one text that points at the CA file.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "сертификат брокера не заверен доверенным центром сертификации (проверьте файл CA)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "срок действия сертификата брокера истёк";
    // A controller whose clock runs behind sees a good certificate as not yet valid, hence the
    // hint about the clock.
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "сертификат брокера ещё не действует (проверьте часы контроллера)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return textf("сертификат брокера выдан не для %s", host);
    default:
      return textf("сертификат брокера не прошёл проверку: %s", X509_verify_cert_error_string(result));
  }
}

}  // namespace

// Each code comes from a different depth: eof from the socket, closed from the WebSocket close
// handshake, stream_truncated from a peer that dropped TCP without sending the TLS close_notify.
bool is_orderly_close(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == websocket::error::closed || ec == ssl::error::stream_truncated;
}

Result<std::shared_ptr<Stream>> Stream::create(const Strand& strand, const ClientOptions& options) {
  auto s = std::make_shared<Stream>(strand);
  if (uses_tls(options.transport)) {
    auto ctx = make_tls_context(options.ca_file);
    if (!ctx) return std::unexpected(ctx.error());
    // Has to be stored before the switch below, which builds the TLS streams from *s->tls_.
    s->tls_ = std::move(*ctx);
  }
  switch (options.transport) {
    case Transport::Tcp:
      s->stream_.emplace<TcpSocket>(strand);
      break;
    case Transport::Tls:
      s->stream_.emplace<TlsStream>(strand, *s->tls_);
      break;
    case Transport::WebSocket:
      s->stream_.emplace<WsStream>(strand);
      break;
    case Transport::WebSocketTls:
      s->stream_.emplace<WssStream>(strand, *s->tls_);
      break;
  }
  return s;
}

// Unwraps whichever layers are present down to the TCP socket. An empty stream_ has no socket to
// refer to and aborts, so a caller that may meet one must check first, as close() does.
Stream::TcpSocket& Stream::socket() {
  return std::visit(Overloaded{[](std::monostate&) -> TcpSocket& { std::abort(); },
                               [](auto& s) -> TcpSocket& { return beast::get_lowest_layer(s); }},
                    stream_);
}

// Null means the transport has no TLS layer; on_tcp_connected() relies on that to skip the
// handshake.
SSL* Stream::ssl_handle() {
  if (auto* t = std::get_if<TlsStream>(&stream_)) return t->native_handle();
  if (auto* w = std::get_if<WssStream>(&stream_)) return w->next_layer().native_handle();
  return nullptr;
}

void Stream::close() {
  resolver_.cancel();
  if (std::holds_alternative<std::monostate>(stream_)) return;
  // Closing the socket under any layer ends that layer's operations; their handlers hold the
  // stream until they have run.
  ErrorCode ignored;
  // Errors are ignored because close() may come at any stage, and shutdown fails on a socket that
  // is not connected yet.
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

void Stream::quickack() {
#ifdef TCP_QUICKACK
  // Linux does not keep this flag set for good, so the call has to be repeated when prompt ACKs
  // are wanted again.
  int one = 1;
  ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

// The other transports wrap their bytes in TLS records or WebSocket frames, so raw writes to their
// descriptor would corrupt the stream; they get -1.
int Stream::plain_fd() {
  auto* plain = std::get_if<TcpSocket>(&stream_);
  return plain ? plain->native_handle() : -1;
}

// One run of open(): each step's handler holds it, and it holds the stream.
struct Stream::Opening : std::enable_shared_from_this<Opening> {
  std::shared_ptr<Stream> stream;
  Strand strand;
  // Copied out of the options, because the handlers run after open() has returned and the caller's
  // options may be gone by then.
  std::string host;
  std::uint16_t port;
  std::string path;
  OpenDone done;

  Opening(std::shared_ptr<Stream> s, const Strand& st, const ClientOptions& o, OpenDone d)
      : stream(std::move(s)), strand(st), host(o.host), port(o.port), path(o.path), done(std::move(d)) {}

  std::string peer_name() const { return textf("%s:%d", host, port); }

  void finish(Result<void> r) {
    // Moved to a local first, so that whatever the callback captured is released when this call
    // returns, not when the last handler lets go of the Opening.
    auto d = std::move(done);
    d(std::move(r));
  }

  void resolve() {
    stream->resolver_.async_resolve(
        host, std::to_string(port),
        asio::bind_executor(strand, [self = shared_from_this()](ErrorCode ec, tcp::resolver::results_type results) {
          if (ec) return self->finish(fail(textf("адрес брокера %s: %s", self->host, ec.message())));
          self->connect(results);
        }));
  }

  void connect(const tcp::resolver::results_type& results) {
    // Tries the resolved addresses in turn until one accepts; when none does, ec is the error of
    // the last attempt.
    asio::async_connect(stream->socket(), results,
                        asio::bind_executor(strand, [self = shared_from_this()](ErrorCode ec, const tcp::endpoint&) {
                          if (ec) {
                            return self->finish(
                                fail(textf("подключение к брокеру %s: %s", self->peer_name(), ec.message())));
                          }
                          self->on_tcp_connected();
                        }));
  }

  void on_tcp_connected() {
    ErrorCode ignored;
    // Set after connecting because async_connect may close and reopen the socket between
    // addresses, which would lose the option. A failure here costs latency, not correctness.
    stream->socket().set_option(tcp::no_delay(true), ignored);
    stream->quickack();
    SSL* handle = stream->ssl_handle();
    if (!handle) return on_tls_ready();
    // Must come before the handshake: the server name travels in its first message, and the
    // certificate is judged while it runs.
    if (auto r = prepare_verification(handle); !r) return finish(std::move(r));
    auto& tls = std::holds_alternative<TlsStream>(stream->stream_) ? std::get<TlsStream>(stream->stream_)
                                                                    : std::get<WssStream>(stream->stream_).next_layer();
    tls.async_handshake(ssl::stream_base::client, asio::bind_executor(strand, [self = shared_from_this()](ErrorCode ec) {
                          if (ec) return self->finish(std::unexpected(self->tls_error(ec)));
                          self->on_tls_ready();
                        }));
  }

  // Chain and name checks by OpenSSL itself, so a refusal comes back with its precise reason.
  Result<void> prepare_verification(SSL* handle) {
    ErrorCode ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      // SSL_set_tlsext_host_name, spelt out: the macro hides a C cast.
      if (!SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) ||
          !SSL_set1_host(handle, host.c_str())) {
        return fail(textf("TLS-соединение с брокером %s: недопустимое имя хоста", peer_name()));
      }
    } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ip.to_string().c_str())) {
      return fail(textf("TLS-соединение с брокером %s: недопустимый адрес", peer_name()));
    }
    SSL_set_verify(handle, SSL_VERIFY_PEER, nullptr);
    return {};
  }

  Error tls_error(const ErrorCode& ec) {
    // A refused certificate shows in ec as a mere handshake failure, so the verify result is asked
    // first. It is also X509_V_OK when no certificate arrived, and then ec is the best explanation
    // there is.
    SSL* handle = stream->ssl_handle();
    long result = handle ? SSL_get_verify_result(handle) : X509_V_OK;
    if (result != X509_V_OK) {
      return Error(textf("TLS-соединение с брокером %s: %s", peer_name(), verify_error_text(result, host)));
    }
    return Error(textf("TLS-соединение с брокером %s не установлено: %s", peer_name(), ec.message()));
  }

  // Also reached straight from on_tcp_connected() when there is no TLS. A transport without
  // WebSocket is finished here.
  void on_tls_ready() {
    if (auto* ws = std::get_if<WsStream>(&stream->stream_)) return websocket_handshake(*ws);
    if (auto* wss = std::get_if<WssStream>(&stream->stream_)) return websocket_handshake(*wss);
    finish({});
  }

  template <class Ws>
  void websocket_handshake(Ws& ws) {
    // The decorator edits the upgrade request before it is sent, so it has to be set before
    // async_handshake.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
    // Size is bounded by the MQTT reader, which skips an oversize PUBLISH instead of failing.
    ws.read_message_max(0);
    // Keeps Beast from splitting a message into several frames.
    ws.auto_fragment(false);
    // MQTT over WebSocket must travel in binary frames; Beast's default is text.
    ws.binary(true);
    // Beast fills the response while the handshake runs, so the handler shares ownership of it.
    auto res = std::make_shared<websocket::response_type>();
    // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port:
    // "::1" with port 8083 gives "[::1]:8083".
    bool v6 = host.find(':') != std::string::npos;
    std::string target_host = textf(v6 ? "[%s]:%d" : "%s:%d", host, port);
    ws.async_handshake(*res, target_host, path,
                       asio::bind_executor(strand, [self = shared_from_this(), res](ErrorCode ec) {
                         if (ec) {
                           return self->finish(fail(textf("WebSocket-соединение с брокером %s%s: %s",
                                                          self->peer_name(), self->path, ec.message())));
                         }
                         // A server may accept the upgrade and ignore the subprotocol, and Beast
                         // calls that success. A missing header reads as empty and is refused here
                         // too.
                         if ((*res)[beast::http::field::sec_websocket_protocol] != "mqtt") {
                           return self->finish(
                               fail(textf("WebSocket-соединение с брокером %s%s: брокер не принял подпротокол mqtt",
                                          self->peer_name(), self->path)));
                         }
                         self->finish({});
                       }));
  }
};

void Stream::open(const std::shared_ptr<Stream>& self, const Strand& strand, const ClientOptions& options,
                  OpenDone done) {
  // This temporary pointer dies at the end of the statement; by then resolve() has put another
  // into its handler, which keeps the Opening alive.
  std::make_shared<Opening>(self, strand, options, std::move(done))->resolve();
}

}  // namespace dororiruvi::mqtt::detail
