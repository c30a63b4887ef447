// The Telegram block against a fake Bot API: where token and chats come from, the chat list
// forms, the text, and the two outputs.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notify/telegram.h"
#include "support/fake_http.h"
#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using namespace std::chrono_literals;
using engine::LogLevel;
using testing::Scene;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

// Accepts any token, refuses chat "bad".
FakeResponse bot_api(const FakeRequest& r) {
  // A body without chat_id reads as an empty string and is accepted; only the exact text "bad" is
  // refused. value() throws on a chat_id that is not text, so the notifier has to send ids as
  // strings.
  if (Json::parse(r.body).value("chat_id", "") == "bad") {
    return FakeResponse{400, R"({"ok":false,"description":"Bad Request: chat not found"})"};
  }
  return FakeResponse{200, R"({"ok":true,"result":{}})"};
}

// GoogleTest builds a new fixture for each test, so the server's request list starts empty there.
// Inside one test every scene shares the server, so requests from earlier scenes stay in the list.
class TelegramBlockTest : public ::testing::Test {
 protected:
  FakeHttpServer api_{bot_api};

  // A scene whose services hold the notifier and, when given, the settings' defaults.
  std::unique_ptr<Scene> scene(const std::string& props, std::optional<engine::TelegramDefaults> defaults = {}) {
    auto s = std::make_unique<Scene>("telegram", props, 2);
    // Both services are put in place before start(), so the block finds them whether it looks at
    // start or on a message.
    s->env().services_record.telegram = std::make_shared<notify::Telegram>(api_.base());
    // The lambda keeps its own copy of the defaults, because the parameter is gone once this
    // helper returns.
    if (defaults) s->env().services_record.telegram_defaults = [d = *defaults] { return d; };
    s->start();
    return s;
  }

  // Lists chat ids for all requests since the test began, in order, refused ones included. A
  // caller interested in one scene has to skip the earlier entries or look at back().
  std::vector<std::string> sent_to() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) out.push_back(Json::parse(r.body)["chat_id"].get<std::string>());
    return out;
  }
};

TEST_F(TelegramBlockTest, TokenAndChatsFromTheBlockOrTheSettings) {
  auto s = scene(R"({"text":"{value}!"})", engine::TelegramDefaults{"1:settings", {"10", "11"}});
  s->send("on");
  // Waiting for the output first means the requests and the log are read after sending has
  // finished. ASSERT is needed because hits[0] would otherwise index an empty vector.
  ASSERT_TRUE(s->env().wait_for([&] { return s->env().hit_count_locked() >= 1; }));
  const auto hits = s->env().take_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].port, 0);
  // Output 0 passes on the incoming payload "on", not the text "on!" that went to the chats.
  EXPECT_EQ(hits[0].msg.payload, "on");
  // Two chats make two requests, but one message in still gives one hit and one log line naming
  // both chats.
  EXPECT_EQ(sent_to(), (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(api_.requests()[0].path, "/bot1:settings/sendMessage");
  EXPECT_EQ(Json::parse(api_.requests()[0].body)["text"], "on!");
  const auto logs = s->env().take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Action);
  EXPECT_EQ(logs[0].text, "Telegram → 10, 11");

  // The block's own chats with the settings' token.
  auto own = scene(R"({"text":"x","chats":"20"})", engine::TelegramDefaults{"1:settings", {"10"}});
  own->send("x");
  ASSERT_TRUE(own->env().wait_for([&] { return own->env().hit_count_locked() >= 1; }));
  // The server still holds the two requests of the first scene, so only the newest one belongs to
  // this block.
  EXPECT_EQ(sent_to().back(), "20");
  EXPECT_EQ(api_.requests().back().path, "/bot1:settings/sendMessage");
}

TEST_F(TelegramBlockTest, ChatListForms) {
  // Each value is JSON text. In a string, comma, semicolon and newline all separate chats, blanks
  // around an entry are trimmed and empty entries vanish. In an array the number 2 is dropped
  // rather than turned into text, while " @news " is trimmed and kept.
  const struct {
    const char* chats;
    std::vector<std::string> want;
  } cases[] = {
      {R"("1, 2;3")", {"1", "2", "3"}},
      {R"("1\n2\n\n3 ")", {"1", "2", "3"}},
      {R"(["1", 2, " @news ", ""])", {"1", "@news"}},
  };
  for (const auto& c : cases) {
    // Requests pile up over the cases: the first sends three, so the second case's slice starts at
    // index 3 and the third's at 6.
    const std::size_t before = api_.request_count();
    auto s = scene(std::string(R"({"token":" 1:own ","text":"x","chats":)") + c.chats + "}");
    s->send("x");
    ASSERT_TRUE(s->env().wait_for([&] { return s->env().hit_count_locked() >= 1; })) << c.chats;
    const auto all = sent_to();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.want) << c.chats;
    EXPECT_EQ(api_.requests().back().path, "/bot1:own/sendMessage");  // the block's token, trimmed
  }
}

TEST_F(TelegramBlockTest, TextMarkupAndSound) {
  auto s = scene(R"({"token":"1:t","chats":["1"],"text":"   ","silent":true})");
  s->send("  raw payload");
  ASSERT_TRUE(s->env().wait_for([&] { return s->env().hit_count_locked() >= 1; }));
  Json body = Json::parse(api_.requests().back().body);
  EXPECT_EQ(body["text"], "  raw payload");  // a blank template sends the payload, untrimmed
  EXPECT_EQ(body["disable_notification"], true);
  EXPECT_FALSE(body.contains("parse_mode"));  // "none" by default

  auto html = scene(R"({"token":"1:t","chats":["1"],"text":"<b>{payload}</b>","parseMode":"HTML"})");
  html->send("hi");
  ASSERT_TRUE(html->env().wait_for([&] { return html->env().hit_count_locked() >= 1; }));
  body = Json::parse(api_.requests().back().body);
  EXPECT_EQ(body["parse_mode"], "HTML");
  EXPECT_EQ(body["text"], "<b>hi</b>");
  // The field has to be present: [] on a missing key gives null, and null does not equal false.
  EXPECT_EQ(body["disable_notification"], false);
}

TEST_F(TelegramBlockTest, OneChatRefusedOthersServedErrorOnceOnOutputOne) {
  // The refused chat comes first, so "5" is reached only if the block carries on after a failure.
  auto s = scene(R"({"token":"1:t","chats":"bad,5","text":"x"})");
  s->send("payload");
  ASSERT_TRUE(s->env().wait_for([&] { return s->env().hit_count_locked() >= 1; }));
  // The first hit has already arrived; this pause gives a wrong second one, such as a success for
  // chat 5, time to show up in the size check.
  std::this_thread::sleep_for(200ms);
  const auto hits = s->env().take_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].port, 1);
  EXPECT_EQ(hits[0].msg.payload, "не доставлено — bad: Bad Request: chat not found");
  EXPECT_EQ(sent_to(), (std::vector<std::string>{"bad", "5"}));
  const auto logs = s->env().take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Error);
  EXPECT_EQ(logs[0].text, "Telegram: не доставлено — bad: Bad Request: chat not found");
}

// Failures the notifier reports reach the error output and the journal: settings whose chat
// list holds only blank entries (nothing is sent, so nothing may read "sent"), and a Bot API
// answer cut short while quoting the request path, whose token never shows.
TEST_F(TelegramBlockTest, NotifierFailuresGoToTheErrorOutputWithoutTheToken) {
  const struct {
    const char* props;
    engine::TelegramDefaults defaults;
    const char* error;  // the whole error text, or its start when it ends in a space
  } cases[] = {
      {R"({"text":"x"})", {"1:settings", {" ", ""}}, "не указан ни один чат"},
      {R"({"text":"x","chats":"7"})", {"1:SECRET-cut", {}}, "не доставлено — 7: ответ Telegram не разобран: "},
  };
  // The new handler serves both cases. Its body ends inside the description, with no closing quote
  // or brace, so for the second case it breaks off after "Not Found: /bot1:SECRET-cut/sendMessage"
  // and cannot be parsed.
  api_.set_handler([](const FakeRequest& r) {
    return FakeResponse{404, R"({"ok":false,"description":"Not Found: )" + r.path};
  });
  for (const auto& c : cases) {
    const std::size_t before = api_.request_count();
    auto s = scene(c.props, c.defaults);
    s->send("x");
    ASSERT_TRUE(s->env().wait_for([&] { return s->env().hit_count_locked() >= 1; })) << c.error;
    const auto hits = s->env().take_hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].port, 1);
    const std::string& text = hits[0].msg.payload;
    // Only the start is fixed for the unparsable answer, since the rest is detail about the parse
    // failure; the other case must match in full.
    EXPECT_TRUE(std::string_view(c.error).ends_with(' ') ? text.starts_with(c.error) : text == c.error) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    const auto logs = s->env().take_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, LogLevel::Error);
    EXPECT_EQ(logs[0].text, "Telegram: " + text);
    // Blank chats are caught before any request goes out, while the cut answer needs exactly one.
    EXPECT_EQ(api_.request_count() - before, std::string_view(c.error).ends_with(' ') ? 1u : 0u);
  }
}

TEST_F(TelegramBlockTest, ConfigurationErrorsAreLoggedWithoutOutput) {
  // Here the error is only logged, unlike the failures in the previous test, which also reach
  // output 1. A token in the block does not help when no chat is left, and [5] counts as no chat
  // because its entry is not a string.
  const struct {
    const char* props;
    bool notifier;
    std::optional<engine::TelegramDefaults> defaults;
    const char* text;
  } cases[] = {
      {R"({"token":"1:t","chats":"1"})", false, {}, "Telegram недоступен"},
      {R"({"chats":"1"})", true, engine::TelegramDefaults{"", {"2"}},
       "не задан токен бота — укажите его в блоке или в настройках службы"},
      {R"({"token":"1:t"})", true, engine::TelegramDefaults{"1:s", {}}, "не указан ни один чат"},
      {R"({"token":"1:t","chats":[5]})", true, {}, "не указан ни один чат"},
  };
  for (const auto& c : cases) {
    // The scene is built by hand because the fixture's helper installs a notifier in every case,
    // and the first case needs none.
    Scene s("telegram", c.props, 2);
    if (c.notifier) s.env().services_record.telegram = std::make_shared<notify::Telegram>(api_.base());
    if (c.defaults) s.env().services_record.telegram_defaults = [d = *c.defaults] { return d; };
    s.start();
    s.send("x");
    // No hit is expected, so there is nothing to wait for; the fence settles the message before
    // the outputs are checked.
    s.fence();
    EXPECT_TRUE(s.env().take_hits().empty()) << c.props;
    const auto logs = s.env().take_logs();
    ASSERT_EQ(logs.size(), 1u) << c.props;
    EXPECT_EQ(logs[0].level, LogLevel::Error);
    EXPECT_EQ(logs[0].text, c.text);
  }
  // The server is shared by all cases, so zero here means that none of them sent a request.
  EXPECT_EQ(api_.request_count(), 0u);
}

}  // namespace
}  // namespace dororiruvi::blocks
