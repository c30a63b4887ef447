#pragma once
// The Telegram notifier: sends texts to chats through the Bot API, tells who the bot is, and
// lists the chats that recently wrote to it. It keeps no state: the bot token and the chats come
// with every call. The token is a secret: it goes into the request address and nowhere else (no
// error text, no log line carries it).
//
// Thread rule: a Telegram holds only constants; any number of threads may call it at once. Each
// call blocks its caller until the answer, the context's end or the client's time-out.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fetch/fetch.h"

namespace dororiruvi::notify {

struct Chat {
  std::string id;  // the numeric id in decimal
  std::string title;
  std::string type;  // private, group, supergroup, channel

  bool operator==(const Chat&) const = default;
};
Json to_json(const Chat& chat);

class Telegram {
 public:
  // base: scheme and host of the Bot API, no trailing slash.
  explicit Telegram(std::string base, std::chrono::milliseconds timeout = std::chrono::seconds(12));

  // One text to every chat of the list, one after another; a failed chat does not stop the
  // others; blank entries are skipped. Errors: "не задан токен бота", "не указан ни один чат"
  // (also when every entry is blank), and "не доставлено — CHAT: REASON; CHAT: REASON" naming
  // every chat that failed. parse_mode "none" or empty sends none.
  Result<void> send(const fetch::Context& ctx, std::string_view token, const std::vector<std::string>& chats,
                    std::string_view text, bool silent, std::string_view parse_mode) const;
  // "@username" of the bot, or its first name when it has no user name.
  Result<std::string> me(const fetch::Context& ctx, std::string_view token) const;
  // The distinct chats of the bot's pending updates, in order of first appearance. Reading
  // them does not confirm them to Telegram.
  Result<std::vector<Chat>> chats(const fetch::Context& ctx, std::string_view token) const;

 private:
  // One Bot API call; gives the envelope's result (null when there is none). Its error text
  // never holds the token, whatever the answer quoted.
  Result<Json> call(const fetch::Context& ctx, std::string_view token, std::string_view method,
                    const Json& params) const;
  // The call itself, whose error may still quote the token.
  Result<Json> exchange(const fetch::Context& ctx, std::string_view token, std::string_view method,
                        const Json& params) const;

  std::string base_;
  fetch::Client client_;
};

}  // namespace dororiruvi::notify
