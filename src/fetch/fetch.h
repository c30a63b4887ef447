#pragma once
// Every outgoing HTTP(S) request of the service, on one curl multi handle worked by one thread of
// this component. Two faces: `Client`, a blocking call for the outside services (forecast,
// geocoding, Telegram), run on background threads only; and `HttpClient`, started from a
// scenario and answered by a callback, for the request block. libcurl is loaded, and TLS set up,
// only when the first request is made. No library type appears here.
//
// Thread rule: a Client holds only constants; any number of threads may call it at once.
// HttpClient's operations may be called from any thread; its callbacks run on the component's
// thread with no lock held and must not block.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace dororiruvi::fetch {

using Deadline = std::chrono::steady_clock::time_point;

// What a caller hands to a request: the token that cancels it (a stopping scenario) and the
// moment it must be over by.
struct Context {
  std::stop_token stop;
  std::optional<Deadline> deadline;

  // A context that ends after `limit` or when `stop` is requested, whichever comes first.
  static Context within(std::chrono::milliseconds limit, std::stop_token stop = {});
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Replaced by "***" wherever it would show in an error text (the address carries it).
  std::string secret;
  // Answers longer than this fail instead of being read into memory.
  std::size_t max_answer = 1 << 20;
};

struct Response {
  int status = 0;
  std::string status_line;  // "404 Not Found"
  std::string body;
};

// Error texts of the transport.
inline constexpr char kCancelled[] = "запрос отменён";
inline constexpr char kDeadline[] = "истёк срок ожидания";
inline constexpr char kTimeout[] = "истекло время ожидания ответа";

class Client {
 public:
  // `timeout` bounds every request as a whole, from connecting to the last byte.
  explicit Client(std::chrono::milliseconds timeout);

  // Blocks until the answer is in, the time-out or deadline passes, or the token is stopped.
  // Any answer with a status line is a success, whatever its status; errors are transport
  // failures, with the request's secret and the password in its address masked.
  Result<Response> send(const Context& ctx, const Request& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

using dororiruvi::CancelFn;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::optional<std::string> body;
  // Basic authentication when the user is not empty; the password goes to the peer only.
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{0};  // zero or less: only the client's own limit
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // The answer was longer than HttpClient::kMaxBody: the status is known, the body was dropped.
  bool too_long = false;
};

using HttpDone = std::function<void(Result<HttpResponse> result)>;

// Requests answered by a callback; redirects are followed.
class HttpClient {
 public:
  static constexpr std::size_t kMaxBody = 1024 * 1024;
  // Requests in flight at once; more fail at once instead of queueing without end.
  static constexpr std::size_t kMaxRequests = 256;

  // `overall`: the longest any request may take, whatever it asks for.
  static std::shared_ptr<HttpClient> create(std::chrono::milliseconds overall);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request; `done` runs once on the component's thread unless the returned operation
  // cancelled it first. An answer longer than kMaxBody comes back with `too_long` set. Errors are
  // user texts in Russian, with the password (of the basic authentication or in the address)
  // replaced by "***". A request sends "User-Agent: dororiruvi/<version>" unless it sets its own.
  // Spaces in the address are sent as %20; other control characters refuse the request.
  CancelFn start(HttpRequest request, HttpDone done);
  // Cancels every request; their `done` is not called once this returns.
  void close();

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "404 Not Found" for a status code, for answers that name no reason phrase (HTTP/2).
std::string status_text(int status);

// "a...b" with every occurrence of secret replaced by "***"; the text unchanged when secret is empty.
std::string mask(std::string text, std::string_view secret);

// The password of an address's user part ("http://user:pass@host/"); empty when there is none.
std::string_view url_password(std::string_view url);
// The address with that password replaced by "***".
std::string mask_url(std::string url);

}  // namespace dororiruvi::fetch
