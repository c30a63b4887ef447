#include "notify/telegram.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace dororiruvi::notify {

namespace {

// A hundred updates of long messages with their entities stay well below this.
constexpr std::size_t kMaxAnswer = 4 << 20;

// The token goes into the path as typed; only bytes that would leave the path (a slash, a
// question mark, blanks) are escaped, so a pasted token can never reach another method.
std::string path_piece(std::string_view text) {
  return percent_encode(text, [](unsigned char b) { return is_unreserved_byte(b) || b == ':'; });
}

// The Bot API may repeat the request path in any text it sends back: a description, a status
// line, or an answer cut short that the JSON parser then quotes from. Every such text reaches a
// caller only through this: the token, as typed and as escaped into the path, becomes "***", and
// so does the start of the token where a cut-off quote of the path ends it after "bot".
std::string hide_token(std::string text, std::string_view token) {
  // A blank token is refused before any call; masking it would star out every blank.
  if (trim_space(token).empty()) return text;
  const std::string escaped = path_piece(token);
  text = fetch::mask(std::move(text), token);
  text = fetch::mask(std::move(text), escaped);
  for (auto pos = text.find("bot"); pos != std::string::npos; pos = text.find("bot", pos + 1)) {
    const std::size_t from = pos + 3;
    std::size_t cut = 0;
    for (const std::string_view form : {token, std::string_view(escaped)}) {
      std::size_t n = 0;
      while (from + n < text.size() && n < form.size() && text[from + n] == form[n]) ++n;
      cut = std::max(cut, n);
    }
    if (cut > 0) text.replace(from, cut, "***");
  }
  return text;
}

Result<const Json*> member_object(const Json& parent, std::string_view key) {
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return fail(textf("поле %q: ожидался объект", key), ErrorKind::Invalid);
  return &*it;
}

Result<std::int64_t> chat_id(const Json& chat) {
  const auto it = chat.find("id");
  if (it == chat.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return fail("поле \"id\": ожидалось целое число", ErrorKind::Invalid);
  return it->get<std::int64_t>();
}

}  // namespace

Json to_json(const Chat& chat) { return Json{{"id", chat.id}, {"title", chat.title}, {"type", chat.type}}; }

Telegram::Telegram(std::string base, std::chrono::milliseconds timeout) : base_(std::move(base)), client_(timeout) {}

Result<Json> Telegram::call(const fetch::Context& ctx, std::string_view token, std::string_view method,
                            const Json& params) const {
  auto result = exchange(ctx, token, method, params);
  if (!result) return fail(Error(hide_token(result.error().text(), token), result.error().kind()));
  return result;
}

Result<Json> Telegram::exchange(const fetch::Context& ctx, std::string_view token, std::string_view method,
                                const Json& params) const {
  fetch::Request request;
  request.method = "POST";
  request.url = base_ + "/bot" + path_piece(token) + "/" + std::string(method);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json_text(params);
  request.secret = std::string(token);
  request.max_answer = kMaxAnswer;
  auto response = client_.send(ctx, request);
  if (!response) return fail(wrap("Telegram недоступен", response.error()));
  auto envelope = parse_json(response->body);
  if (!envelope) return fail(wrap("ответ Telegram не разобран", envelope.error()));
  if (!envelope->is_object()) return fail("ответ Telegram не разобран: ожидался объект JSON");
  const auto ok = json_get_bool(*envelope, "ok");
  const auto description = json_get_string(*envelope, "description");
  if (!ok) return fail(wrap("ответ Telegram не разобран", ok.error()));
  if (!description) return fail(wrap("ответ Telegram не разобран", description.error()));
  if (!*ok) {
    const std::string& reason = description->empty() ? response->status_line : *description;
    return fail(reason);
  }
  const auto result = envelope->find("result");
  if (result == envelope->end()) return Json();
  return *result;
}

Result<void> Telegram::send(const fetch::Context& ctx, std::string_view token, const std::vector<std::string>& chats,
                            std::string_view text, bool silent, std::string_view parse_mode) const {
  if (trim_space(token).empty()) return fail("не задан токен бота", ErrorKind::Invalid);
  std::string failed;
  bool any = false;
  for (const std::string& entry : chats) {
    const std::string_view chat = trim_space(entry);
    if (chat.empty()) continue;
    any = true;
    // Members in ascending key order, as every handler-made object.
    Json params = Json::object();
    params["chat_id"] = chat;
    params["disable_notification"] = silent;
    if (!parse_mode.empty() && parse_mode != "none") params["parse_mode"] = parse_mode;
    params["text"] = text;
    if (auto sent = call(ctx, token, "sendMessage", params); !sent) {
      if (!failed.empty()) failed += "; ";
      failed += textf("%s: %v", chat, sent.error());
    }
  }
  // Blank entries alone are no chat: reporting success would claim a message nobody got.
  if (!any) return fail("не указан ни один чат", ErrorKind::Invalid);
  if (failed.empty()) return {};
  return fail("не доставлено — " + failed);
}

Result<std::string> Telegram::me(const fetch::Context& ctx, std::string_view token) const {
  const Json result = DR_TRY(call(ctx, token, "getMe", Json::object()));
  if (!result.is_null() && !result.is_object()) return fail("результат Telegram не разобран: ожидался объект");
  std::string username;
  std::string first_name;
  if (result.is_object()) {
    auto u = json_get_string(result, "username");
    auto f = json_get_string(result, "first_name");
    if (!u) return fail(wrap("результат Telegram не разобран", u.error()));
    if (!f) return fail(wrap("результат Telegram не разобран", f.error()));
    username = std::move(*u);
    first_name = std::move(*f);
  }
  if (!username.empty()) return "@" + username;
  return first_name;
}

Result<std::vector<Chat>> Telegram::chats(const fetch::Context& ctx, std::string_view token) const {
  Json params = Json::object();
  params["limit"] = 100;
  const Json result = DR_TRY(call(ctx, token, "getUpdates", params));
  std::vector<Chat> out;
  if (result.is_null()) return out;
  if (!result.is_array()) return fail("результат Telegram не разобран: ожидался массив");
  std::set<std::int64_t> taken;
  // Reads one chat of an update; `message` chats may be titled by their people's names.
  enum class Titled { ByPeople, ByTitleOnly };
  const auto take = [&](const Json& update, std::string_view part, Titled titled) -> Result<void> {
    const Json* holder = DR_TRY(member_object(update, part));
    if (holder == nullptr) return {};
    const Json* chat = DR_TRY(member_object(*holder, "chat"));
    if (chat == nullptr) return {};
    const std::int64_t id = DR_TRY(chat_id(*chat));
    if (id == 0 || taken.contains(id)) return {};
    std::string title = DR_TRY(json_get_string(*chat, "title"));
    if (titled == Titled::ByPeople && title.empty()) {
      const std::string first = DR_TRY(json_get_string(*chat, "first_name"));
      const std::string last = DR_TRY(json_get_string(*chat, "last_name"));
      title = std::string(trim_space(first + " " + last));
      if (title.empty()) title = DR_TRY(json_get_string(*chat, "username"));
    }
    if (title.empty()) title = textf("чат %d", id);
    std::string type = DR_TRY(json_get_string(*chat, "type"));
    taken.insert(id);
    out.push_back(Chat{std::to_string(id), std::move(title), std::move(type)});
    return {};
  };
  for (const Json& update : result) {
    if (!update.is_object()) return fail("результат Telegram не разобран: ожидался объект");
    for (const auto& [part, titled] :
         {std::pair{"message", Titled::ByPeople}, std::pair{"channel_post", Titled::ByTitleOnly}}) {
      if (auto r = take(update, part, titled); !r) return fail(wrap("результат Telegram не разобран", r.error()));
    }
  }
  return out;
}

}  // namespace dororiruvi::notify
