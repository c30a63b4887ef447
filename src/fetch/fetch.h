#pragma once
// Outgoing HTTP(S) requests to the outside services (forecast, geocoding, Telegram): one
// blocking call per request, run on background threads only. Each call is bounded in time (the
// client's own time-out and the caller's deadline), in the size of the answer, and can be
// cancelled through a stop token. No library type appears here.
//
// Thread rule: a Client holds only constants; any number of threads may call it at once.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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
  // failures, with the request's secret masked.
  Result<Response> send(const Context& ctx, const Request& request) const;

 private:
  std::chrono::milliseconds timeout_;
};

// "404 Not Found" for a status code, for answers that name no reason phrase (HTTP/2).
std::string status_text(int status);

// JSON of an outside answer, refused beyond 64 levels of nesting so that a hostile or broken
// peer cannot make the parser recurse without bound.
Result<Json> parse_answer(std::string_view text);

// "a...b" with every occurrence of secret replaced by "***"; the text unchanged when secret is empty.
std::string mask(std::string text, std::string_view secret);

}  // namespace dororiruvi::fetch
