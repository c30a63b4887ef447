// Requests of the request block: checked before they go out, redirects followed, answered by a
// callback on the loop's thread.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "base/text.h"
#include "fetch/fetch.h"
#include "fetch/loop.h"

namespace dororiruvi::fetch {

namespace {

using detail::CurlLib;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool same_name(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

// A control character in an address would be cut (NUL) or refused by curl in its own words.
// Spaces, common in a value put into a query, go out as %20, as a browser sends them.
Result<std::string> clean_url(const std::string& url) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ' ') {
      out += "%20";
      continue;
    }
    if (c >= 0x20 && c != 0x7f) {
      out += url[i];
      continue;
    }
    std::string name;
    switch (c) {
      case '\t': name = "табуляция (\\t)"; break;
      case '\n': name = "перевод строки (\\n)"; break;
      case '\r': name = "возврат каретки (\\r)"; break;
      case '\0': name = "нулевой байт (\\0)"; break;
      default: name = textf("управляющий символ с кодом %d", static_cast<int>(c)); break;
    }
    return fail(textf("адрес %q: недопустимый символ — %s, позиция %d", url, name,
                      static_cast<std::uint64_t>(i + 1)),
                ErrorKind::Invalid);
  }
  return out;
}

struct HttpTransfer;

std::string failure_text(const CurlLib& curl, const HttpTransfer& t, CURLcode code);

// One request: its easy handle and everything the handle points at.
struct HttpTransfer final : detail::Transfer {
  HttpRequest request;
  HttpDone done;
  // Never shown in an error text: the basic-auth password and the password in the address (as
  // written, and as sent once spaces became %20).
  std::vector<std::string> secrets;
  std::chrono::milliseconds overall{0};
  std::string body;
  bool too_long = false;

  Result<void> prepare(const CurlLib& curl) override;
  Error over_limit() const override {
    return Error(textf("%s %q: слишком много одновременных запросов (%d)", request.method, request.url,
                       HttpClient::kMaxRequests));
  }
  void refused(Error why) override { answer(fail(std::move(why))); }
  void finished(const CurlLib& curl, CURLcode code) override {
    if (too_long) {
      long status = 0;
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      answer(HttpResponse{.status = static_cast<int>(status), .body = {}, .too_long = true});
    } else if (code != CURLE_OK) {
      answer(fail(failure_text(curl, *this, code),
                  code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Other));
    } else {
      long status = 0;
      curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      answer(HttpResponse{static_cast<int>(status), std::move(body)});
    }
  }

  void answer(Result<HttpResponse> result) {
    auto call = std::move(done);
    if (!call) return;
    if (!result) {
      const Error& e = result.error();
      std::string text = e.text();
      for (const std::string& secret : secrets) text = mask(std::move(text), secret);
      result = fail(std::move(text), e.kind());
    }
    try {
      call(std::move(result));
    } catch (...) {
      // The caller's fault must not end the loop's thread.
    }
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > HttpClient::kMaxBody) {
    t->body.append(data, HttpClient::kMaxBody - t->body.size());
    t->too_long = true;
    return 0;  // ends the transfer: the rest is never read
  }
  t->body.append(data, n);
  return n;
}

// Checks what curl would send as given and prepares the handle. The errors are the caller's.
Result<void> HttpTransfer::prepare(const CurlLib& curl) {
  HttpTransfer& t = *this;
  const HttpRequest& r = t.request;
  if (!is_token(r.method)) return fail(textf("недопустимый метод %q", r.method), ErrorKind::Invalid);
  t.request.url = DR_TRY(clean_url(r.url));
  t.secrets.emplace_back(url_password(r.url));
  CURLU* url = curl.url();
  const CURLUcode parsed = curl.url_set(url, CURLUPART_URL, r.url.c_str(), 0);
  char* scheme = nullptr;
  if (parsed == CURLUE_OK) curl.url_get(url, CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme != nullptr ? to_lower_ascii(scheme) : "";
  curl.free(scheme);
  curl.url_cleanup(url);
  if (parsed != CURLUE_OK) {
    // curl calls a missing scheme a bad one; the common slip is leaving out "http://".
    const bool no_scheme = parsed == CURLUE_BAD_SCHEME && r.url.find("://") == std::string::npos;
    return fail(textf("адрес %q не разобран: %s", r.url,
                      no_scheme ? detail::url_reason(CURLUE_NO_SCHEME) : detail::url_reason(parsed)),
                ErrorKind::Invalid);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return fail(textf("адрес %q: поддерживаются только http и https", r.url), ErrorKind::Invalid);
  }
  // curl's own defaults (a form content type, Expect: 100-continue) are not ours to send.
  t.headers = curl.slist_append(t.headers, "Expect:");
  bool has_content_type = false;
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) return fail(textf("недопустимое имя заголовка %q", name), ErrorKind::Invalid);
    if (!is_header_value(value)) return fail(textf("недопустимое значение заголовка %q", name), ErrorKind::Invalid);
    if (!r.user.empty() && same_name(name, "Authorization")) continue;
    has_content_type = has_content_type || same_name(name, "Content-Type");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl.slist_append(t.headers, line.c_str());
  }
  if (!has_content_type) t.headers = curl.slist_append(t.headers, "Content-Type:");
  if (!r.user.empty()) {
    const std::string line = "Authorization: Basic " + base64(r.user + ":" + r.password);
    t.headers = curl.slist_append(t.headers, line.c_str());
  }

  CURL* e = t.easy;
  std::chrono::milliseconds limit = t.overall;
  if (r.timeout.count() > 0 && (limit.count() <= 0 || r.timeout < limit)) limit = r.timeout;
  curl.easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (limit.count() > 0) curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (r.method == "HEAD") {
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
  } else if (r.method != "GET" || r.body) {
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // An empty body still says so (Content-Length: 0): some servers refuse these methods
    // with 411 Length Required otherwise.
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  return {};
}

std::string failure_text(const CurlLib& curl, const HttpTransfer& t, CURLcode code) {
  const std::string curl_text = t.error_text[0] != '\0' ? std::string(t.error_text) : curl.easy_strerror(code);
  return textf("%s %q: %s", t.request.method, t.request.url, detail::curl_reason(code, curl_text));
}

}  // namespace

// The client only tells its requests apart from others on the loop; the loop does the work.
struct HttpClient::Impl {
  explicit Impl(std::chrono::milliseconds overall_in) : overall(overall_in) {}
  const std::chrono::milliseconds overall;
  std::mutex mu;  // guards closing
  bool closing = false;
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() { close(); }

std::shared_ptr<HttpClient> HttpClient::create(std::chrono::milliseconds overall) {
  return std::shared_ptr<HttpClient>(new HttpClient(std::make_shared<Impl>(overall)));
}

CancelFn HttpClient::start(HttpRequest request, HttpDone done) {
  auto t = std::make_unique<HttpTransfer>();
  t->owner = impl_.get();
  t->max_in_flight = kMaxRequests;
  t->overall = impl_->overall;
  t->request = std::move(request);
  t->done = std::move(done);
  t->secrets = {t->request.password, std::string(url_password(t->request.url))};
  auto& loop = detail::Loop::get();
  std::uint64_t id = 0;
  {
    // Held while handing over, so that close() cannot slip in between and miss this request.
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return [] {};
    id = loop.submit(std::move(t));
  }
  std::weak_ptr<Impl> weak = impl_;
  return [weak, id, &loop] {
    const auto impl = weak.lock();
    if (!impl) return;
    {
      std::lock_guard lock(impl->mu);
      if (impl->closing) return;
    }
    loop.cancel(id);
  };
}

void HttpClient::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
  }
  if (auto* loop = detail::Loop::started()) loop->cancel_owner(impl_.get());
}

}  // namespace dororiruvi::fetch
