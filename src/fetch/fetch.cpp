/*
 * Sends an HTTP request and blocks the caller until a shared curl loop reports how it ended.
 * Client::send works out the time limit, gives the loop a BlockingTransfer and waits on an Outcome
 * that both sides hold. Curl's callbacks collect the answer in the transfer, and post moves it
 * into the Outcome under its mutex. The transfer points at the caller's Context and Request, so
 * send must not return before the Outcome is ready. After that, send turns flags and curl codes
 * into an error or a Response, masking secrets in transfer errors and the status line.
 */
#include "fetch/fetch.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/text.h"
#include "fetch/loop.h"

namespace dororiruvi::fetch {

namespace {

using Clock = std::chrono::steady_clock;
using detail::CurlLib;

// What the loop leaves for the caller waiting in send(); shared, so that the caller may leave as
// soon as `ready` is seen.
struct Outcome {
  std::mutex mu;
  std::condition_variable ready_cv;
  // Guarded by mu, and the condition the caller waits for; the other fields may be read without
  // the lock once it has been seen true.
  bool ready = false;
  std::optional<Error> refused;  // the request never went out
  bool dropped = false;          // cancelled through the stop token
  CURLcode code = CURLE_OK;
  std::string detail;  // curl's text for a failed transfer
  long status = 0;
  std::string body;
  std::string status_line;
  bool too_big = false;
  bool cancelled = false;
  bool past_deadline = false;
};

// One request of send(), worked on the loop; `ctx` and `request` live on the waiting caller's stack.
struct BlockingTransfer final : detail::Transfer {
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  std::chrono::milliseconds limit{0};
  std::shared_ptr<Outcome> outcome;
  std::size_t max_answer = 0;
  std::string body;
  std::string status_line;  // of the last response head: after 100 Continue the final one
  // The callbacks set these flags because curl's code alone says only that a callback stopped the
  // transfer, not why.
  bool too_big = false;
  bool cancelled = false;
  bool past_deadline = false;

  Result<void> prepare(const CurlLib& curl) override;
  Error over_limit() const override { return Error("не удалось подготовить запрос"); }
  Error no_handle() const override { return Error("не удалось подготовить запрос"); }
  void refused(Error why) override {
    post([&](Outcome& o) { o.refused = std::move(why); });
  }
  void dropped() override {
    post([](Outcome& o) { o.dropped = true; });
  }
  void finished(const CurlLib& curl, CURLcode result) override {
    long status = 0;
    std::string detail;
    if (result == CURLE_OK) {
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    } else {
      // The handle's error buffer has the more specific text; curl's general text for the code is
      // used when the buffer is empty.
      detail = error_text[0] != '\0' ? error_text : curl.easy_strerror(result);
    }
    post([&](Outcome& o) {
      o.code = result;
      o.status = status;
      o.detail = std::move(detail);
    });
  }

  template <typename Fn>
  void post(Fn fill) {
    // Its own reference keeps the mutex and condition variable alive through notify_all, even if
    // the caller wakes and drops its share first.
    const auto keep = outcome;
    {
      std::lock_guard lock(keep->mu);
      fill(*keep);
      keep->body = std::move(body);
      keep->status_line = std::move(status_line);
      keep->too_big = too_big;
      keep->cancelled = cancelled;
      keep->past_deadline = past_deadline;
      keep->ready = true;
    }
    keep->ready_cv.notify_all();
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<BlockingTransfer*>(user);
  const std::size_t n = size * count;
  // A chunk that would pass the limit is refused whole. With a limit of 1000 and 900 bytes held,
  // 100 more fit and 101 stop the transfer.
  if (t->body.size() + n > t->max_answer) {
    t->too_big = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<BlockingTransfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n" → "404 Not Found"
    line = trim_space(line);
    const auto blank = line.find(' ');
    t->status_line = blank == std::string_view::npos ? std::string() : std::string(trim_space(line.substr(blank + 1)));
  }
  // Curl takes any other count as a write error, so lines of no interest must be acknowledged in
  // full too.
  return n;
}

// Called by curl many times a second while it waits; a non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<BlockingTransfer*>(user);
  // Checked before the deadline, so a request that is both stopped and late counts as cancelled.
  if (t->ctx->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  if (t->ctx->deadline && Clock::now() >= *t->ctx->deadline) {
    t->past_deadline = true;
    return 1;
  }
  return 0;
}

std::string transport_text(CURLcode code, const std::string& curl_text) {
  if (code == CURLE_OPERATION_TIMEDOUT) return kTimeout;
  return detail::curl_reason(code, curl_text);
}

Result<void> BlockingTransfer::prepare(const CurlLib& curl) {
  CURL* c = easy;
  for (const auto& [name, value] : request->headers) {
    const std::string line = name + ": " + value;
    // A failed append returns null and leaves the old list as it was, so the result goes through
    // `next` to avoid losing the lines already added.
    curl_slist* next = curl.slist_append(headers, line.c_str());
    if (next == nullptr) return fail("не удалось подготовить запрос");
    headers = next;
  }

  curl.easy_setopt(c, CURLOPT_URL, request->url.c_str());
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status goes back to the caller as the answer.
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Lets curl refuse early when the server announces a larger size; on_body covers answers whose
  // size is not known beforehand.
  curl.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request->max_answer));
  // Compressed answers are unpacked by curl and still counted against max_answer.
  curl.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (headers != nullptr) curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request->method == "POST") {
    curl.easy_setopt(c, CURLOPT_POST, 1L);
    // Curl does not copy this body. It stays valid because the caller waits in send, and the
    // explicit size lets it contain zero bytes.
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, request->body.data());
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
  } else if (request->method != "GET") {
    curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request->method.c_str());
  }
  return {};
}

}  // namespace

Context Context::within(std::chrono::milliseconds limit, std::stop_token stop) {
  // Stores a moment rather than a duration, so several requests with one context share the time.
  // Of 5 seconds, a first request that takes 3 leaves 2 for the next.
  return Context{std::move(stop), Clock::now() + limit};
}

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<Json> Client::get_json(const Context& ctx, const Request& request, const ServiceWords& words) const {
  auto response = send(ctx, request);
  if (!response) return fail(wrap(words.unreachable, response.error()));
  // Only 200 counts as success here; even 201 or 204 becomes an error that carries the status
  // line.
  if (response->status != 200) return fail(std::string(words.answered) + " " + response->status_line);
  auto reply = parse_json(response->body);
  if (!reply) return fail(wrap(words.unparsed, reply.error()));
  return reply;
}

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  if (ctx.stop.stop_requested()) return fail(kCancelled, ErrorKind::Closed);
  auto limit = timeout_;
  bool deadline_first = false;
  if (ctx.deadline) {
    // Rounds up, so 0.4 ms left becomes 1 ms. A limit of 0 would mean no time limit to curl.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(kDeadline, ErrorKind::Timeout);
    if (left < limit) {
      limit = left;
      // Remembers which limit was shorter, so that a curl timeout can be named correctly. With a
      // 10 s timeout and 3 s left, the limit is 3 s and a timeout counts as the deadline.
      deadline_first = true;
    }
  }

  auto outcome = std::make_shared<Outcome>();
  auto t = std::make_unique<BlockingTransfer>();
  t->ctx = &ctx;
  t->request = &request;
  t->limit = limit;
  t->max_answer = request.max_answer;
  t->outcome = outcome;
  auto& loop = detail::Loop::get();
  const std::uint64_t id = loop.submit(std::move(t));
  {
    // A stopping scenario takes its request off the wire at once instead of at the next progress call.
    const std::stop_callback on_stop(ctx.stop, [&loop, id] { loop.cancel(id); });
    std::unique_lock lock(outcome->mu);
    outcome->ready_cv.wait(lock, [&] { return outcome->ready; });
  }
  Outcome& o = *outcome;  // the loop is done with it
  if (o.refused) return fail(std::move(*o.refused));
  if (o.dropped) return fail(kCancelled, ErrorKind::Closed);
  if (o.code != CURLE_OK) {
    // The flags come before the general case because curl reports these endings only as an aborted
    // callback or a write error.
    if (o.cancelled) return fail(kCancelled, ErrorKind::Closed);
    if (o.past_deadline || (o.code == CURLE_OPERATION_TIMEDOUT && deadline_first)) {
      return fail(kDeadline, ErrorKind::Timeout);
    }
    if (o.too_big || o.code == CURLE_FILESIZE_EXCEEDED) {
      return fail(textf("ответ длиннее %d байт", static_cast<std::uint64_t>(request.max_answer)));
    }
    const ErrorKind kind = o.code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other;
    // Curl's text can quote parts of the request, so both the request's secret and a password in
    // the URL are masked before the error leaves.
    return fail(mask(mask(transport_text(o.code, o.detail), request.secret), url_password(request.url)), kind);
  }
  Response r;
  r.status = static_cast<int>(o.status);
  r.status_line = std::move(o.status_line);
  // HTTP/2 heads carry no reason phrase; answer with the usual one.
  if (r.status_line.empty() || r.status_line.find(' ') == std::string::npos) r.status_line = status_text(r.status);
  r.status_line = mask(std::move(r.status_line), request.secret);
  r.body = std::move(o.body);
  return r;
}

std::string status_text(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  // A status outside the table gives the bare number, such as "418".
  return std::to_string(status);
}

// The result is a view into the caller's text and must not outlive it. The authority is cut off
// first, so an @ in the path or query is not mistaken for the end of the user info.
std::string_view url_password(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ ends the user info and the first colon ends the user name, so a password may
  // contain both characters: user info "a:b:c" gives "b:c".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view user_info = authority.substr(0, at);
  const auto colon = user_info.find(':');
  if (colon == std::string_view::npos) return {};
  return user_info.substr(colon + 1);
}

std::string mask_url(std::string url) {
  const std::string_view password = url_password(url);
  if (password.empty()) return url;
  // The place comes from the view's own address, as a search could hit the same text earlier, for
  // instance in the user name. The view is no longer valid after the replacement.
  url.replace(static_cast<std::size_t>(password.data() - url.data()), password.size(), "***");
  return url;
}

std::string mask(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Continues after the three stars just written; otherwise a secret of "*" would be found in its
  // own mask without end.
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

}  // namespace dororiruvi::fetch
