// The HTTP request block: calls any HTTP or HTTPS address and brings the answer back into the
// scenario, whole or as one value picked from a JSON answer.

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/blocks/common.h"
#include "engine/blocks/inflight.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "fetch/fetch.h"

namespace dororiruvi::blocks {

namespace {

// "content-type" -> "Content-Type"; names that are not plain tokens stay as written.
std::string canonical_header(std::string_view name) {
  // Any character outside letters, digits and the listed signs returns the name untouched: "x
  // token", with its space, is not recased. The cast to unsigned char is needed because the
  // character functions are undefined for negative values.
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return std::string(name);
    }
  }
  std::string out(name);
  // A capital is due at the start and after each hyphen, and the rest is lowered: "x-api-KEY"
  // becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Replaces a header of the same name in place or adds it at the end, so a later line wins over an
// earlier one. The comparison is exact, which is why process passes names through canonical_header
// first.
void set_header(std::vector<std::pair<std::string, std::string>>& headers, std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Works in two halves. The process method builds the request, starts it and returns nothing; the
// answer comes later to the done callback, which emits on output 0 or 1. The in-flight record
// links them: start opens it, stop closes it, process reserves a slot in it, and the callback must
// enter that slot before it may emit.
class HttpRequestBlock final : public engine::Block, public engine::Timed {
 public:
  HttpRequestBlock(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        method_(to_upper(engine::str(bag, "method", "GET"))),
        url_(engine::str(bag, "url", "")),
        headers_(engine::str(bag, "headers", "")),
        body_source_(engine::str(bag, "bodySource", "none")),
        body_(engine::str(bag, "body", "")),
        content_type_(engine::str(bag, "contentType", "application/json")),
        timeout_(read_duration(bag, "timeout", 10000)),
        auth_user_(engine::str(bag, "authUser", "")),
        auth_pass_(engine::str(bag, "authPass", "")),
        json_path_(trim_space(engine::str(bag, "jsonPath", ""))) {}

  void start(Runtime&) override { in_flight_.open(); }
  void stop() override { in_flight_.close(); }

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    fetch::HttpClient* http = runtime.env().services().http.get();
    if (http == nullptr) {
      runtime.log(LogLevel::Error, id_, "HTTP-клиент недоступен");
      return {};
    }
    fetch::HttpRequest req;
    req.method = method_;
    req.url = engine::expand(url_, runtime, msg);
    // Checked after expansion, since a template that is not blank itself can still expand to
    // nothing.
    if (trim_space(req.url).empty()) {
      runtime.log(LogLevel::Error, id_, "не указан адрес запроса");
      return {};
    }
    std::string body;
    // Any other source, "none" among them, leaves the body empty.
    if (body_source_ == "payload") body = msg.payload;
    if (body_source_ == "const") body = engine::expand(body_, runtime, msg);
    // An empty body sends no Content-Type from the setting either, even when the source is the
    // payload.
    if (!body.empty()) {
      if (!content_type_.empty()) req.headers.emplace_back("Content-Type", content_type_);
      req.body = std::move(body);
    }
    // The text is split into lines before expansion, so a substituted value does not form a new
    // line here. A header line "content-type: text/plain" replaces the Content-Type set above,
    // because both end up under the same name.
    for (const std::string& line : split(headers_, "\n")) {
      // Only the first colon separates: "X-Time: 10:30" gives the value "10:30". Lines without a
      // colon or a name are skipped silently.
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view name = trim_space(std::string_view(line).substr(0, colon));
      if (name.empty()) continue;
      // Only the value is a template; the name is used as written. Trimming comes after expansion,
      // so spaces brought in by a substituted value go too.
      const std::string value = engine::expand(line.substr(colon + 1), runtime, msg);
      set_header(req.headers, canonical_header(name), std::string(trim_space(value)));
    }
    req.user = auth_user_;
    req.password = auth_pass_;
    req.timeout = timeout_;

    // Reserved before the request starts because the callback needs the slot's number. Without a
    // slot the message is dropped and no request is made.
    const auto slot = in_flight_.reserve();
    if (!slot) return {};
    // The address as texts show it: a password written into it stays with the request.
    std::string shown_url = fetch::mask_url(req.url);
    // The callback carries copies of the texts and the message, a weak reference to the runtime
    // and a plain pointer into this block. It therefore locks the runtime before touching that
    // pointer, and these two steps must keep their order.
    auto done = [weak = runtime.weak_from_this(), flight = &in_flight_, slot = *slot, id = id_, method = method_,
                 url = std::move(shown_url), secret = auth_pass_, path = json_path_,
                 copy = msg](Result<fetch::HttpResponse> result) {
      const auto rt = weak.lock();
      if (!rt) return;
      // Held until the callback returns, so it covers all the logging and emitting below. If entry
      // is refused, the answer is dropped without a log or an output.
      const auto pass = flight->enter(slot);
      if (!pass) return;
      // The shared way out for failures: the same text goes to the log and, as the payload, to
      // output 1.
      const auto failed = [&](const std::string& text) {
        rt->log(LogLevel::Error, id, "HTTP: " + text);
        rt->emit(id, 1, engine::with_payload(copy, text));
      };
      if (!result) {
        const Error& e = result.error();
        return failed(e.kind() == ErrorKind::Invalid ? "запрос не собран: " + e.text() : e.text());
      }
      // Goes to output 1 whatever the status, even 200, but still passes the status on.
      if (result->too_long) {
        // Not cut to a prefix: half a document would read as a whole one further on.
        std::string text =
            fetch::mask(textf("%s %q: ответ длиннее %d байт", method, url, fetch::HttpClient::kMaxBody), secret);
        rt->log(LogLevel::Error, id, "HTTP: " + text);
        Msg answer = engine::with_payload(copy, std::move(text));
        answer.vars["status"] = std::to_string(result->status);
        return rt->emit(id, 1, std::move(answer));
      }
      // A copy, not a move: the full body is still needed for extraction and for the raw field
      // below.
      std::string text = result->body;
      if (!path.empty()) {
        auto picked = extract_json(result->body, path);
        // A failed pick ends on output 1 whatever the status was.
        if (!picked) return failed(picked.error().text());
        text = std::move(*picked);
      }
      Msg answer = engine::with_payload(copy, std::move(text));
      answer.vars["status"] = std::to_string(result->status);
      // Later blocks can reach the whole body here even when the payload is one picked value. This
      // empties the response's body, so it must follow the extraction.
      answer.raw = std::make_shared<const std::string>(std::move(result->body));
      rt->log(LogLevel::Action, id, textf("%s %s → %d", method, url, result->status));
      // A status of 399 or less goes to output 0, and 400 or more to output 1. In both cases the
      // payload is the answer itself, so the error branch can read what the server said.
      rt->emit(id, result->status < 400 ? 0 : 1, std::move(answer));
    };
    // Attaching comes last because it stores in the reserved slot what starting the request
    // returns.
    in_flight_.attach(*slot, http->start(std::move(req), std::move(done)));
    return {};
  }

 private:
  static std::string to_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  const std::string id_;
  const std::string method_;
  const std::string url_;
  const std::string headers_;
  const std::string body_source_;
  const std::string body_;
  const std::string content_type_;
  const std::chrono::milliseconds timeout_;
  const std::string auth_user_;
  const std::string auth_pass_;  // a secret: only ever handed to the HTTP client
  const std::string json_path_;
  InFlight in_flight_;
};

BlockTypeInfo http_request_spec() {
  std::vector<engine::Option> methods;
  // The same word serves as the stored value and as the label.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) methods.push_back({m, m});
  return BlockTypeInfo{
      .type = "http_request",
      .title = "HTTP-запрос",
      .category = "action",
      .icon = "🌐",
      .accent = "#60a5fa",
      .hint = "GET или POST к любому адресу по HTTP и HTTPS — вызвать вебхук, опросить стороннюю службу",
      .inputs = 1,
      .outputs = {{"Ответ", ""}, {"Ошибка", ""}},
      .fields = {
          FieldSpec{.key = "method", .title = "Метод", .type = "select", .default_json = json_string("GET"),
                    .options = std::move(methods)},
          FieldSpec{.key = "url", .title = "Адрес", .type = "text",
                    .placeholder = "https://example.com/api?v={value}"},
          FieldSpec{.key = "bodySource", .title = "Тело запроса", .type = "select", .default_json = json_string("none"),
                    .options = {{"none", "без тела"}, {"payload", "пришедшее значение"}, {"const", "заданный текст"}}},
          FieldSpec{.key = "body", .title = "Текст тела", .type = "textarea", .placeholder = "{\"value\": \"{value}\"}",
                    .show_if = "bodySource=const"},
          FieldSpec{.key = "contentType", .title = "Content-Type", .type = "text",
                    .default_json = json_string("application/json"), .show_if = "bodySource=payload,const"},
          FieldSpec{.key = "headers", .title = "Заголовки", .type = "textarea",
                    .placeholder = "Authorization: Bearer …\nX-Token: …", .hint = "По одному в строке, «Имя: значение»"},
          FieldSpec{.key = "authUser", .title = "Логин", .type = "text", .placeholder = "если нужна базовая авторизация"},
          FieldSpec{.key = "authPass", .title = "Пароль", .type = "text"},
          FieldSpec{.key = "jsonPath", .title = "Взять поле из JSON", .type = "text", .placeholder = "data.items.0.name",
                    .hint = "Пусто — передать ответ целиком"},
          FieldSpec{.key = "timeout", .title = "Таймаут", .type = "duration", .default_json = "10000"},
      }};
}

}  // namespace

// Follows a dotted path from the root and returns the value it ends at as text. For
// {"data":{"items":[{"name":"x"}]}} the path "data.items.0.name" goes object, object, array
// element 0, object, and stops at "x".
Result<std::string> extract_json(std::string_view body, std::string_view path) {
  // Refused before parsing, in this block's own words, so a hostile peer cannot make the parser
  // or the value it builds recurse without end.
  if (!check_json_depth(body)) {
    return fail(textf("ответ не является JSON: вложенность глубже %d уровней", kMaxJsonDepth));
  }
  // Parser errors in our words: the library's own are English.
  auto parsed = parse_json(body, JsonErrorWords::Request);
  if (!parsed) return fail(wrap("ответ не является JSON", parsed.error()));
  // Members of an object answer come out sorted by name.
  const nlohmann::json root(*parsed);
  // The pointer moves through the tree without copying it, so root must stay alive until the final
  // conversion.
  const nlohmann::json* current = &root;
  for (const std::string& piece : split(path, ".")) {
    // Empty pieces are skipped: "a..b" reads as "a.b", and an empty path returns the whole
    // document.
    if (piece.empty()) continue;
    // The kind of the current value decides how a piece is read: inside an object "0" is a member
    // name, inside an array it is an index.
    if (current->is_object()) {
      const auto it = current->find(piece);
      if (it == current->end()) return fail(textf("в ответе нет поля %q", piece));
      current = &*it;
    } else if (current->is_array()) {
      std::size_t index = 0;
      const bool digits = std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
      // The order of the tests matters. Only digits reach the conversion, and at most 18 of them,
      // which fits in 64 bits, so it cannot throw. For an array of three, "2" is found, while "3"
      // and "-1" are refused.
      if (!digits || piece.size() > 18 || (index = std::stoull(piece)) >= current->size()) {
        return fail(textf("в ответе нет элемента %q", piece));
      }
      current = &(*current)[index];
    } else {
      // A plain value or null has nothing below it: for {"a":5} the path "a.b" stops at "b".
      return fail(textf("путь %q обрывается на %q", path, piece));
    }
  }
  return engine::as_str(Json(*current));
}

void register_http_blocks(engine::BlockTypes& registry) {
  registry.register_type(http_request_spec(), factory_of<HttpRequestBlock>());
}

}  // namespace dororiruvi::blocks
