// The shared HTTP client: one curl multi handle worked by one thread of its own, whatever the
// number of requests. New requests and cancels are handed over under a lock and wake the thread
// at once, so a cancelled request leaves the wire within a poll round, not at its time-out.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "netio/netio.h"

namespace dororiruvi::netio {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding: each three bytes become four characters of six bits. "abc" gives
// "YWJj", "ab" gives "YWI=" and "a" gives "YQ==".
std::string base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes may be left over; they are shifted to the top of the 24 bits, so the missing
  // low bits read as zero.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// The characters HTTP allows in a method or header name. Spaces, colons and line breaks are not
// among them, so a name cannot spill into the rest of its line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view s) {
  // A line break would end the header and start another; a zero byte would cut the C string handed
  // to curl.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool same_name(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

// One request: its easy handle and everything the handle points at.
struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  HttpDone done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool too_long = false;
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    // The handle goes first, because it still points at the header list, the error buffer and this
    // object.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Keeps the part that fits. A body of exactly kMaxBody passes; one byte more sets too_long, and
  // the short return makes curl fail the transfer with a write error, which collect() must not
  // mistake for a network fault.
  if (t->body.size() + n > HttpClient::kMaxBody) {
    t->body.append(data, HttpClient::kMaxBody - t->body.size());
    t->too_long = true;
    return 0;  // ends the transfer: the rest is never read
  }
  t->body.append(data, n);
  return n;
}

// Checks what curl would send as given and prepares the handle. The errors are the caller's.
Result<void> prepare(Transfer& t, std::chrono::milliseconds overall) {
  const HttpRequest& r = t.request;
  if (!is_token(r.method)) return fail(textf("недопустимый метод %q", r.method), ErrorKind::Invalid);
  CURLU* url = curl_url();
  const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, r.url.c_str(), 0);
  char* scheme = nullptr;
  if (parsed == CURLUE_OK) curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  // A scheme that could not be read becomes an empty text and is refused below along with the
  // unsupported ones.
  const std::string scheme_text = scheme != nullptr ? to_lower_ascii(scheme) : "";
  curl_free(scheme);
  curl_url_cleanup(url);
  if (parsed != CURLUE_OK) {
    return fail(textf("адрес %q не разобран: %s", r.url, curl_url_strerror(parsed)), ErrorKind::Invalid);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return fail(textf("адрес %q: поддерживаются только http и https", r.url), ErrorKind::Invalid);
  }
  // curl's own defaults (a form content type, Expect: 100-continue) are not ours to send.
  t.headers = curl_slist_append(t.headers, "Expect:");
  bool has_content_type = false;
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return fail(textf("недопустимое имя заголовка %q", name), ErrorKind::Invalid);
    if (!is_header_value(value)) return fail(textf("недопустимое значение заголовка %q", name), ErrorKind::Invalid);
    // The user and password fields win over an Authorization header given by hand, so that two are
    // not sent.
    if (!r.user.empty() && same_name(name, "Authorization")) continue;
    has_content_type = has_content_type || same_name(name, "Content-Type");
    // curl reads "Name:" as an order to leave the header out; "Name;" is its way to send one with
    // an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // Without a value after the colon this stops curl from adding its form content type to a body.
  if (!has_content_type) t.headers = curl_slist_append(t.headers, "Content-Type:");
  if (!r.user.empty()) {
    const std::string line = "Authorization: Basic " + base64(r.user + ":" + r.password);
    t.headers = curl_slist_append(t.headers, line.c_str());
  }

  CURL* e = t.easy = curl_easy_init();
  if (e == nullptr) return fail("не удалось создать запрос");
  std::chrono::milliseconds limit = overall;
  // The shorter positive limit wins, and zero or less means none: 30 s overall with 5 s for the
  // request gives 5 s, and so does no overall limit with 5 s for the request.
  if (r.timeout.count() > 0 && (limit.count() <= 0 || r.timeout < limit)) limit = r.timeout;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Lets collect() get from a finished handle back to its Transfer. The Transfer stays on the heap
  // at one address while unique_ptrs to it move about, so this pointer and the others given to
  // curl remain valid.
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  // Keeps curl from using signals for time-outs, which do not mix with threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, so their targets need the same limit as the URL checked above.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (limit.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (r.method != "GET" || r.body) {
    // Setting POSTFIELDS below turns the request into a POST, so any other method with a body, GET
    // included, has to be named here.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    // The explicit size lets the body hold zero bytes. curl does not copy the data; it reads from
    // the request kept in the Transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
  } else if (r.method == "POST") {
    // A POST without fields would make curl ask its read callback for a body, so an empty one is
    // stated.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  return {};
}

std::string failure_text(const Transfer& t, CURLcode code) {
  std::string why;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: why = "время ожидания истекло"; break;
    case CURLE_COULDNT_RESOLVE_HOST: why = "адрес не найден"; break;
    case CURLE_COULDNT_CONNECT: why = "не удалось подключиться"; break;
    case CURLE_TOO_MANY_REDIRECTS: why = "слишком много перенаправлений"; break;
    case CURLE_PEER_FAILED_VERIFICATION: why = "сертификат сервера не прошёл проверку"; break;
    default: why = "запрос не выполнен"; break;
  }
  // The error buffer holds curl's detailed message when it wrote one; otherwise the general text
  // of the code is used.
  const std::string detail = t.error[0] != '\0' ? std::string(t.error) : curl_easy_strerror(code);
  return textf("%s %q: %s (%s)", t.request.method, t.request.url, why, detail);
}

}  // namespace

// Thread rule: mu guards incoming, cancels and closing. `active` and the multi handle belong to
// the client's thread alone. `done` callbacks run on that thread with no lock held.
struct HttpClient::Impl {
  explicit Impl(std::chrono::milliseconds overall_in) : overall(overall_in) {
    // curl's global setup should run once per process, however many clients are made.
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    thread = std::thread([this] { loop(); });
  }
  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu);
      // The first call does the work and later ones return here, so the destructor may follow an
      // explicit close().
      if (closing) return;
      closing = true;
    }
    curl_multi_wakeup(multi);
    // The thread empties active before it ends, so no handle is still attached when the multi
    // handle is cleaned up below.
    if (thread.joinable()) thread.join();
    curl_multi_cleanup(multi);
  }

  void wake() { curl_multi_wakeup(multi); }

  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> added;
      std::vector<std::uint64_t> cancelled;
      bool stop_now = false;
      {
        // Both queues are taken under one lock. A cancel is queued just for a request that has
        // already left incoming, so an id taken here never belongs to the batch taken with it, and
        // dropping before beginning is correct.
        std::lock_guard lock(mu);
        added.swap(incoming);
        cancelled.swap(cancels);
        stop_now = closing;
      }
      for (const auto id : cancelled) drop(id);
      // On shutdown the running requests and those just taken are destroyed without their done
      // callbacks being called.
      if (stop_now) {
        while (!active.empty()) drop(active.begin()->first);
        return;
      }
      for (auto& t : added) begin(std::move(t));
      int running = 0;
      curl_multi_perform(multi, &running);
      collect();
      // Sleeps until there is traffic, a curl timer falls due, a wake-up comes or a second passes.
      // A wake-up sent before the poll begins makes it return at once, so a request queued during
      // this round, even from a done callback, does not wait.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void begin(std::unique_ptr<Transfer> t) {
    // Counts the requests in progress. One over the limit is not kept waiting but fails at once
    // through its callback.
    if (active.size() >= kMaxRequests) {
      return finish(std::move(t), fail(textf("%s %q: слишком много одновременных запросов (%d)", t->request.method,
                                             t->request.url, kMaxRequests)));
    }
    if (auto ready = prepare(*t, overall); !ready) return finish(std::move(t), fail(ready.error()));
    curl_multi_add_handle(multi, t->easy);
    const auto id = t->id;
    active.emplace(id, std::move(t));
  }

  void drop(std::uint64_t id) {
    const auto it = active.find(id);
    // The request may have finished before its cancel was picked up; then there is nothing to do.
    if (it == active.end()) return;
    // Detached before the erase, which destroys the Transfer and with it the easy handle.
    curl_multi_remove_handle(multi, it->second->easy);
    active.erase(it);
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
      // Copied now, because the message m points to does not survive curl_multi_remove_handle.
      const CURLcode code = m->data.result;
      curl_multi_remove_handle(multi, m->easy_handle);
      const auto it = active.find(raw->id);
      if (it == active.end()) continue;
      auto t = std::move(it->second);
      active.erase(it);
      // Checked before the code, since on_body() ended this transfer on purpose and curl reports a
      // write error for it.
      if (t->too_long) {
        // raw stays valid while the text is built: finish() frees the Transfer in its body, after
        // its arguments are ready.
        finish(std::move(t), fail(textf("%s %q: ответ длиннее %d байт, прочитано только начало", raw->request.method,
                                        raw->request.url, kMaxBody)));
      } else if (code != CURLE_OK) {
        std::string text = failure_text(*t, code);
        finish(std::move(t), fail(std::move(text), code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout
                                                                                       : ErrorKind::Other));
      } else {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // Any HTTP status counts as success here, 404 and 500 included; errors are for requests
        // that got no complete response.
        HttpResponse resp{static_cast<int>(status), std::move(t->body)};
        finish(std::move(t), std::move(resp));
      }
    }
  }

  static void finish(std::unique_ptr<Transfer> t, Result<HttpResponse> result) {
    // The callback is taken out and the Transfer freed before the call, so the caller's code runs
    // with curl's resources for this request already released. No lock is held, so it may start or
    // cancel other requests.
    auto done = std::move(t->done);
    t.reset();
    if (!done) return;
    try {
      done(std::move(result));
    } catch (...) {
      // The caller's fault must not end the client's thread.
    }
  }

  const std::chrono::milliseconds overall;
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  bool closing = false;
  std::atomic<std::uint64_t> next_id{1};
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active;
  std::thread thread;
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() { close(); }

std::shared_ptr<HttpClient> HttpClient::create(std::chrono::milliseconds overall) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::make_shared<Impl>(overall)));
}

CancelFn HttpClient::start(HttpRequest request, HttpDone done) {
  auto t = std::make_unique<Transfer>();
  // Kept apart from t, which is moved into the queue below while the cancel function still needs
  // the id.
  const std::uint64_t id = t->id = impl_->next_id.fetch_add(1);
  t->request = std::move(request);
  t->done = std::move(done);
  {
    std::lock_guard lock(impl_->mu);
    // After close() the request is discarded: done is never called and the returned function does
    // nothing.
    if (impl_->closing) return [] {};
    impl_->incoming.push_back(std::move(t));
  }
  impl_->wake();
  // A weak pointer, so that a cancel function kept by the caller does not keep the client alive
  // and does nothing once it is gone.
  std::weak_ptr<Impl> weak = impl_;
  return [weak, id] {
    const auto impl = weak.lock();
    if (!impl) return;
    {
      std::lock_guard lock(impl->mu);
      if (impl->closing) return;
      // A request the thread has not taken yet is simply removed, with no need to wake it.
      const auto it = std::find_if(impl->incoming.begin(), impl->incoming.end(),
                                   [id](const auto& queued) { return queued->id == id; });
      if (it != impl->incoming.end()) {
        impl->incoming.erase(it);
        return;
      }
      // The handle belongs to the client's thread, so the id is left for loop() to drop. If the
      // transfer completes before that, done still runs.
      impl->cancels.push_back(id);
    }
    impl->wake();
  };
}

void HttpClient::close() { impl_->stop(); }

}  // namespace dororiruvi::netio
