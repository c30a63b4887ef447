// The Telegram notifier against a fake Bot API: delivery to several chats with one failing, the
// bot's name, the chat finder, the reply envelope, and the token kept out of every text.

#include "notify/telegram.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace dororiruvi::notify {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

constexpr char kToken[] = "123456:SECRET-token_x";

fetch::Context ctx() { return fetch::Context::within(10s); }

// A Bot API that knows one token, refuses chat "bad" and records what it was sent.
FakeResponse bot_api(const FakeRequest& r) {
  if (!r.path.starts_with(std::string("/bot") + kToken + "/")) {
    return FakeResponse{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
  }
  const std::string method = r.path.substr(r.path.rfind('/') + 1);
  if (method == "sendMessage") {
    const Json body = Json::parse(r.body);
    if (body["chat_id"] == "bad") {
      return FakeResponse{400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
    }
    return FakeResponse{200, R"({"ok":true,"result":{"message_id":7}})"};
  }
  if (method == "getMe") return FakeResponse{200, R"({"ok":true,"result":{"id":1,"is_bot":true,"first_name":"Дом","username":"home_bot"}})"};
  return FakeResponse{404, R"({"ok":false,"description":"Not Found"})"};
}

TEST(Send, EveryChatInTurnAndASummaryOfFailures) {
  FakeHttpServer api(bot_api);
  const Telegram telegram(api.base());
  auto sent = telegram.send(ctx(), kToken, {"bad", " 42 ", "", "@channel"}, "Привет <b>", true, "none");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "не доставлено — bad: Bad Request: chat not found");
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);  // the blank entry is skipped
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"chat_id":"42","disable_notification":true,"text":"Привет \u003cb\u003e"})");
  EXPECT_EQ(Json::parse(requests[2].body)["chat_id"], "@channel");

  sent = telegram.send(ctx(), kToken, {"bad", "bad2x"}, "x", false, "HTML");
  ASSERT_FALSE(sent);
  api.set_handler([](const FakeRequest& r) {
    return Json::parse(r.body)["chat_id"] == "bad2x" ? FakeResponse{403, R"({"ok":false})", "Forbidden"}
                                                      : bot_api(r);
  });
  sent = telegram.send(ctx(), kToken, {"bad", "bad2x", "7"}, "x", false, "HTML");
  ASSERT_FALSE(sent);
  // Without a description the status line speaks.
  EXPECT_EQ(sent.error().text(), "не доставлено — bad: Bad Request: chat not found; bad2x: 403 Forbidden");
  EXPECT_EQ(Json::parse(api.requests().back().body)["parse_mode"], "HTML");
  EXPECT_EQ(Json::parse(api.requests().back().body)["disable_notification"], false);
}

TEST(Send, NothingToSendAndRefusedInput) {
  FakeHttpServer api(bot_api);
  const Telegram telegram(api.base());
  // Blank entries alone are no chat: nothing was sent, so nothing may be reported as sent.
  auto sent = telegram.send(ctx(), kToken, {" ", ""}, "x", false, "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "не указан ни один чат");
  EXPECT_EQ(api.request_count(), 0u);
  sent = telegram.send(ctx(), " \t", {"1"}, "x", false, "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "не задан токен бота");
  sent = telegram.send(ctx(), kToken, {}, "x", false, "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "не указан ни один чат");
  EXPECT_EQ(api.request_count(), 0u);
}

TEST(Me, UserNameOrFirstName) {
  FakeHttpServer api(bot_api);
  const Telegram telegram(api.base());
  auto me = telegram.me(ctx(), kToken);
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(*me, "@home_bot");
  EXPECT_EQ(api.requests()[0].body, "{}");
  api.set_handler([](const FakeRequest&) { return FakeResponse{200, R"({"ok":true,"result":{"first_name":"Дом"}})"}; });
  me = telegram.me(ctx(), kToken);
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, "Дом");

  api.set_handler(bot_api);
  me = telegram.me(ctx(), "1:wrong");
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().text(), "Unauthorized");
}

TEST(Chats, DistinctChatsTitledByWhatTheyHave) {
  FakeHttpServer api([](const FakeRequest&) {
    return FakeResponse{200, R"({"ok":true,"result":[
      {"update_id":1,"message":{"chat":{"id":42,"type":"private","first_name":"Иван","last_name":"Петров"}}},
      {"update_id":2,"message":{"chat":{"id":42,"type":"private","first_name":"Иван"}}},
      {"update_id":3,"message":{"chat":{"id":-100,"type":"group","title":"Дом"}}},
      {"update_id":4,"message":{"chat":{"id":43,"type":"private","first_name":"Анна"}}},
      {"update_id":5,"message":{"chat":{"id":44,"type":"private","username":"nick"}}},
      {"update_id":6,"message":{"chat":{"id":45,"type":"private"}}},
      {"update_id":7,"channel_post":{"chat":{"id":-1001,"type":"channel","title":"Новости"}}},
      {"update_id":8,"channel_post":{"chat":{"id":-1002,"type":"channel","username":"ignored"}}},
      {"update_id":9,"edited_message":{"chat":{"id":46,"type":"private"}}}]})"};
  });
  const Telegram telegram(api.base());
  const auto chats = telegram.chats(ctx(), kToken);
  ASSERT_TRUE(chats) << chats.error().text();
  const std::vector<Chat> want = {
      {"42", "Иван Петров", "private"}, {"-100", "Дом", "group"},           {"43", "Анна", "private"},
      {"44", "nick", "private"},        {"45", "чат 45", "private"},         {"-1001", "Новости", "channel"},
      {"-1002", "чат -1002", "channel"},
  };
  EXPECT_EQ(*chats, want);
  EXPECT_EQ(api.requests()[0].path, std::string("/bot") + kToken + "/getUpdates");
  EXPECT_EQ(api.requests()[0].body, R"({"limit":100})");

  api.set_handler([](const FakeRequest&) { return FakeResponse{200, R"({"ok":true,"result":[]})"}; });
  const auto none = telegram.chats(ctx(), kToken);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Envelope, BrokenAnswersAndUnreachableApi) {
  FakeHttpServer api([](const FakeRequest&) { return FakeResponse{502, "<html>proxy error</html>", "", 0ms, "text/html"}; });
  const Telegram telegram(api.base());
  auto me = telegram.me(ctx(), kToken);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().text().starts_with("ответ Telegram не разобран: ")) << me.error().text();

  api.set_handler([](const FakeRequest&) { return FakeResponse{200, R"({"ok":true,"result":"me"})"}; });
  me = telegram.me(ctx(), kToken);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().text().starts_with("результат Telegram не разобран: ")) << me.error().text();
  api.set_handler([](const FakeRequest&) { return FakeResponse{200, R"({"ok":true,"result":[{"message":{"chat":{"id":"x"}}}]})"}; });
  const auto chats = telegram.chats(ctx(), kToken);
  ASSERT_FALSE(chats);
  EXPECT_TRUE(chats.error().text().starts_with("результат Telegram не разобран: ")) << chats.error().text();

  const Telegram offline(test::closed_base());
  me = offline.me(ctx(), kToken);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().text().starts_with("Telegram недоступен: ")) << me.error().text();
}

TEST(Secret, TheTokenNeverShowsInAnErrorText) {
  // An address that curl cannot even parse repeats itself in curl's own error text.
  for (const char* base : {"http://127.0.0.1:1", "http://[::1", "gopher://x"}) {
    const Telegram telegram(base);
    const auto me = telegram.me(ctx(), kToken);
    ASSERT_FALSE(me) << base;
    EXPECT_EQ(me.error().text().find("SECRET"), std::string::npos) << me.error().text();
  }
  // A description that quotes the token back.
  FakeHttpServer api([](const FakeRequest& r) {
    return FakeResponse{200, R"({"ok":false,"description":"bad path )" + r.path + R"("})"};
  });
  const auto sent = Telegram(api.base()).send(ctx(), kToken, {"1"}, "x", false, "");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text().find("SECRET"), std::string::npos) << sent.error().text();
  // A token that would step out of the path is escaped, never sent as a path of its own.
  const auto escaped = Telegram(api.base()).me(ctx(), "1:a/../getUpdates?x");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(api.requests().back().path, "/bot1:a%2F..%2FgetUpdates%3Fx/getMe");
}

// An answer cut short while quoting the request path makes the parser repeat what it read: the
// whole token, or only its start when the cut falls inside it. Neither reaches any error text,
// also with a token that the path carries escaped.
TEST(Secret, ATruncatedAnswerQuotingThePathLeavesNoTokenInTheError) {
  const struct {
    const char* token;
    std::size_t keep;  // characters of the path the answer quotes before it ends
  } cases[] = {
      {kToken, std::string::npos},
      {kToken, 14},  // "/bot123456:SEC"
      {kToken, 6},   // "/bot12": only the token's first digits
      {"123456:SECRET/x y", std::string::npos},
  };
  for (const auto& c : cases) {
    FakeHttpServer api([&](const FakeRequest& r) {
      return FakeResponse{404, R"({"ok":false,"description":"Not Found: )" + r.path.substr(0, c.keep)};
    });
    const Telegram telegram(api.base());
    const std::string errors[] = {
        telegram.me(ctx(), c.token).error().text(),
        telegram.chats(ctx(), c.token).error().text(),
        telegram.send(ctx(), c.token, {"1"}, "x", false, "").error().text(),
    };
    for (const auto& text : errors) {
      SCOPED_TRACE(text);
      EXPECT_TRUE(text.find("ответ Telegram не разобран: ") != std::string::npos);
      EXPECT_NE(text.find("/bot***"), std::string::npos) << "the parser's quote is kept, masked";
      EXPECT_EQ(text.find("SEC"), std::string::npos);
      EXPECT_EQ(text.find("123456"), std::string::npos);
      EXPECT_EQ(text.find("bot1"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace dororiruvi::notify
