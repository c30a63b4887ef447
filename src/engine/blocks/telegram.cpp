// The Telegram block: sends a text made from a template to one or more chats, in the
// background, and reports the outcome on its outputs ("Отправлено" or "Ошибка").

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/blocks/blocks.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "fetch/fetch.h"
#include "notify/telegram.h"

namespace dororiruvi::blocks {

namespace {

// Sends of one block under way at once. Each holds a blocking thread for up to the notifier's
// time-out per chat; a burst of messages beyond this is refused rather than queued without end.
constexpr int kMaxSending = 32;

engine::BlockTypeInfo telegram_spec() {
  return BlockTypeInfo{
      .type = "telegram",
      .title = "Telegram",
      .category = "action",
      .icon = "✈",
      .accent = "#35b6f7",
      .hint = "Отправляет сообщение в чаты Telegram. Токен и чаты можно один раз задать в настройках службы",
      .inputs = 1,
      .outputs = {{"Отправлено", ""}, {"Ошибка", ""}},
      .fields = {
          FieldSpec{.key = "text",
                    .title = "Текст",
                    .type = "textarea",
                    .default_json = json_string("Сработал сценарий {scenario}: {device} = {value}"),
                    .placeholder = "Можно подставлять {value}, {device}, {time}…"},
          FieldSpec{.key = "chats", .title = "Чаты", .type = "chats", .hint = "Пусто — чаты из настроек службы"},
          FieldSpec{.key = "token",
                    .title = "Токен бота",
                    .type = "text",
                    .placeholder = "из настроек службы",
                    .hint = "Заполняйте, только если нужен отдельный бот"},
          FieldSpec{.key = "parseMode",
                    .title = "Разметка",
                    .type = "select",
                    .default_json = json_string("none"),
                    .options = {{"none", "без разметки"}, {"HTML", "HTML"}, {"Markdown", "Markdown"}}},
          FieldSpec{.key = "silent", .title = "Без звука", .type = "bool", .default_json = "false"},
      }};
}

// Thread rule: process() runs on the worker; each send runs as a background task that touches
// only its own copies and comes back through emit. sending_ counts the tasks under way.
class TelegramBlock final : public engine::Block {
 public:
  TelegramBlock(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        token_(trim_space(engine::str(bag, "token", ""))),
        chats_(split_list(bag, "chats")),
        text_(engine::str(bag, "text", "")),
        silent_(engine::boolean(bag, "silent", false)),
        parse_mode_(engine::str(bag, "parseMode", "none")) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    const engine::Services& services = runtime.env().services();
    if (!services.telegram) {
      runtime.log(LogLevel::Error, id_, "Telegram недоступен");
      return {};
    }
    std::string token = token_;
    std::vector<std::string> chats = chats_;
    if (services.telegram_defaults) {
      engine::TelegramDefaults defaults = services.telegram_defaults();
      if (token.empty()) token = std::move(defaults.token);
      if (chats.empty()) chats = std::move(defaults.chats);
    }
    if (token.empty()) {
      runtime.log(LogLevel::Error, id_, "не задан токен бота — укажите его в блоке или в настройках службы");
      return {};
    }
    if (chats.empty()) {
      runtime.log(LogLevel::Error, id_, "не указан ни один чат");
      return {};
    }
    std::string text = engine::expand(text_, runtime, msg);
    if (trim_space(text).empty()) text = msg.payload;
    if (sending_->fetch_add(1) >= kMaxSending) {
      sending_->fetch_sub(1);
      runtime.log(LogLevel::Error, id_, textf("Telegram: сообщение пропущено — уже отправляются %d", kMaxSending));
      return {};
    }
    runtime.go([&runtime, id = id_, notifier = services.telegram, sending = sending_, token = std::move(token),
                chats = std::move(chats), text = std::move(text), silent = silent_, parse_mode = parse_mode_,
                copy = msg](std::stop_token stop) mutable {
      const auto sent = notifier->send(fetch::Context{stop, std::nullopt}, token, chats, text, silent, parse_mode);
      sending->fetch_sub(1);
      if (sent) {
        // The settings' list may hold blank entries, which the notifier skips.
        std::string list;
        for (const auto& entry : chats) {
          const std::string_view chat = trim_space(entry);
          if (chat.empty()) continue;
          if (!list.empty()) list += ", ";
          list += chat;
        }
        runtime.log(LogLevel::Action, id, "Telegram → " + list);
        runtime.emit(id, 0, std::move(copy));
      } else {
        runtime.log(LogLevel::Error, id, "Telegram: " + sent.error().text());
        runtime.emit(id, 1, engine::with_payload(copy, sent.error().text()));
      }
    });
    return {};
  }

 private:
  const std::string id_;
  const std::string token_;
  const std::vector<std::string> chats_;
  const std::string text_;
  const bool silent_;
  const std::string parse_mode_;
  const std::shared_ptr<std::atomic<int>> sending_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

void register_telegram_blocks(engine::BlockTypes& registry) {
  registry.register_type(telegram_spec(), factory_of<TelegramBlock>());
}

}  // namespace dororiruvi::blocks
