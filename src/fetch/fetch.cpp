#include "fetch/fetch.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace dororiruvi::fetch {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  std::size_t max_answer = 0;
  std::string body;
  std::string status_line;  // of the last response head: after 100 Continue the final one
  bool too_big = false;
  bool cancelled = false;
  bool past_deadline = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->max_answer) {
    t->too_big = true;
    return 0;  // makes curl stop with a write error
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n" → "404 Not Found"
    line = trim_space(line);
    const auto blank = line.find(' ');
    t->status_line = blank == std::string_view::npos ? std::string() : std::string(trim_space(line.substr(blank + 1)));
  }
  return n;
}

// Called by curl many times a second while it waits; a non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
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

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string transport_text(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "не найден адрес сервера";
    case CURLE_COULDNT_CONNECT: return "сервер не принимает соединение";
    case CURLE_OPERATION_TIMEDOUT: return kTimeout;
    case CURLE_URL_MALFORMAT: return "неверный адрес запроса";
    case CURLE_UNSUPPORTED_PROTOCOL: return "неподдерживаемая схема адреса";
    case CURLE_GOT_NOTHING: return "сервер закрыл соединение, не ответив";
    default: break;
  }
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
      code == CURLE_SSL_CACERT_BADFILE) {
    return "ошибка TLS: " + text;
  }
  return text;
}

}  // namespace

Context Context::within(std::chrono::milliseconds limit, std::stop_token stop) {
  return Context{std::move(stop), Clock::now() + limit};
}

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) { global_init(); }

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  if (ctx.stop.stop_requested()) return fail(kCancelled, ErrorKind::Closed);
  auto limit = timeout_;
  bool deadline_first = false;
  if (ctx.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(kDeadline, ErrorKind::Timeout);
    if (left < limit) {
      limit = left;
      deadline_first = true;
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("не удалось подготовить запрос");
  CURL* c = easy.get();
  Transfer t;
  t.ctx = &ctx;
  t.max_answer = request.max_answer;
  char detail[CURL_ERROR_SIZE] = {};

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return fail("не удалось подготовить запрос");
    }
    list = next;
  }
  const std::unique_ptr<curl_slist, ListDeleter> headers(list);

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer));
  // Compressed answers are unpacked by curl and still counted against max_answer.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (t.cancelled) return fail(kCancelled, ErrorKind::Closed);
    if (t.past_deadline || (code == CURLE_OPERATION_TIMEDOUT && deadline_first)) {
      return fail(kDeadline, ErrorKind::Timeout);
    }
    if (t.too_big || code == CURLE_FILESIZE_EXCEEDED) {
      return fail(textf("ответ длиннее %d байт", static_cast<std::uint64_t>(request.max_answer)));
    }
    const ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other;
    return fail(mask(transport_text(code, detail), request.secret), kind);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  Response r;
  r.status = static_cast<int>(status);
  r.status_line = t.status_line;
  // HTTP/2 heads carry no reason phrase; answer with the usual one.
  if (r.status_line.empty() || r.status_line.find(' ') == std::string::npos) r.status_line = status_text(r.status);
  r.status_line = mask(std::move(r.status_line), request.secret);
  r.body = std::move(t.body);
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
  return std::to_string(status);
}

Result<Json> parse_answer(std::string_view text) {
  // The shared reader refuses deep nesting before the parser recurses.
  return parse_json(text);
}

std::string mask(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

}  // namespace dororiruvi::fetch
