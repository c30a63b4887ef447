// The settings routes that reach outside services, over real HTTP with the real hub, against one
// fake server on loopback playing the forecast service, the geocoder and the Bot API.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "service.h"
#include "support/broker.h"
#include "support/fake_http.h"
#include "support/wait.h"

namespace dororiruvi::test {
namespace {

using namespace std::chrono_literals;

constexpr char kGoodToken[] = "77:GOOD-token";

FakeResponse outside(const FakeRequest& r) {
  if (r.path == "/v1/search") {
    if (r.query.find("count=1&") != std::string::npos && r.query.find("name=%D0%94%D0%B0%D1%87%D0%B0") == 0) {
      return FakeResponse{200, R"({"results":[{"name":"Дача","country":"Россия","latitude":56.1,"longitude":38.2}]})"};
    }
    if (r.query.starts_with("name=%D0%A1%D0%B0&")) {
      return FakeResponse{200, R"({"results":[{"name":"Самара","latitude":53.2,"longitude":50.15},
                                              {"name":"Салехард","country":"Россия","latitude":66.5,"longitude":66.6}]})"};
    }
    return FakeResponse{200, "{}"};
  }
  if (!r.path.starts_with(std::string("/bot") + kGoodToken + "/")) {
    return FakeResponse{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
  }
  if (r.path.ends_with("/getMe")) return FakeResponse{200, R"({"ok":true,"result":{"username":"home_bot"}})"};
  if (r.path.ends_with("/getUpdates")) {
    return FakeResponse{200, R"({"ok":true,"result":[{"message":{"chat":{"id":5,"type":"private","first_name":"Ира"}}}]})"};
  }
  if (Json::parse(r.body).value("chat_id", "") == "bad") {
    return FakeResponse{400, R"({"ok":false,"description":"Bad Request: chat not found"})"};
  }
  return FakeResponse{200, R"({"ok":true,"result":{}})"};
}

class Settings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new Broker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    service_ = std::make_unique<Service>(broker_->address(), dir_.path(),
                                         Outside{fake_.base(), fake_.base(), fake_.base()});
  }
  void TearDown() override { service_.reset(); }

  Service& svc() { return *service_; }
  std::size_t requests_to(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::string settings_file() const {
    auto text = read_file(svc_settings_path());
    return text ? *text : std::string();
  }
  std::string svc_settings_path() const { return service_->settings_path(); }

  static Broker* broker_;
  FakeHttpServer fake_{outside};
  ScratchDir dir_;
  std::unique_ptr<Service> service_;
};

Broker* Settings::broker_ = nullptr;

TEST_F(Settings, LocationResolvesACityOrTakesCoordinatesAsTyped) {
  Reply r = svc().post("/api/settings/location", R"({"city":"москва","lat":0,"lon":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"location\":{\"city\":\"Москва\",\"lat\":55.7558,\"lon\":37.6173},\"ok\":true}\n");
  EXPECT_NE(settings_file().find("55.7558"), std::string::npos);
  EXPECT_EQ(requests_to("/v1/search"), 0u);  // a built-in city

  r = svc().post("/api/settings/location", R"({"city":"Дача","lat":0,"lon":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["location"], Json::parse(R"({"city":"Дача","lat":56.1,"lon":38.2})"));

  r = svc().post("/api/settings/location", R"({"city":"Моя дача","lat":55.75,"lon":37.62})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["location"], Json::parse(R"({"city":"Моя дача","lat":55.75,"lon":37.62})"));
  EXPECT_EQ(requests_to("/v1/search"), 1u);  // typed coordinates need no lookup

  r = svc().post("/api/settings/location", R"({"city":"Нигде","lat":0,"lon":0})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "город \"Нигде\" не найден");
  EXPECT_NE(settings_file().find("Моя дача"), std::string::npos);  // nothing stored

  for (const char* bad : {"", "{", R"({"lat":"north"})"}) {
    r = svc().post("/api/settings/location", bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  r = svc().post("/api/settings/location", R"({"city":"","lat":0,"lon":0})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(svc().get("/api/bootstrap").json()["location"], Json::parse(R"({"city":"","lat":0,"lon":0})"));
}

TEST_F(Settings, CitySearch) {
  Reply r = svc().get("/api/geo/search?q=");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  r = svc().get("/api/geo/search");
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(requests_to("/v1/search"), 0u);

  r = svc().get("/api/geo/search?q=%D0%A1%D0%B0");
  ASSERT_EQ(r.status, 200);
  const Json list = r.json();
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"].get<std::string>() + "/" + p["source"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Санкт-Петербург/builtin", "Самара/builtin", "Саратов/builtin",
                                             "Самарканд/builtin", "Салехард/online"}));
  EXPECT_EQ(list[4].dump(), R"({"name":"Салехард","country":"Россия","lat":66.5,"lon":66.6,"source":"online"})");
}

TEST_F(Settings, SunPreview) {
  Reply r = svc().get("/api/sun/preview");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "не задано местоположение");

  ASSERT_EQ(svc().post("/api/settings/location", R"({"city":"Сочи","lat":0,"lon":0})").status, 200);
  r = svc().get("/api/sun/preview");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"lat", "lon", "noon", "sunrise", "sunset"}));
  EXPECT_EQ(j["lat"], 43.6028);
  for (const char* key : {"noon", "sunrise", "sunset"}) {
    const std::string t = j[key];
    ASSERT_EQ(t.size(), 5u) << key;
    EXPECT_EQ(t[2], ':') << t;
  }
  EXPECT_LT(j["sunrise"].get<std::string>(), j["noon"].get<std::string>());

  // Typed coordinates win over the city and the settings; at the pole the sun never crosses the horizon.
  r = svc().get("/api/sun/preview?lat=90&lon=0&city=Москва");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"lat\":90,\"lon\":0,\"note\":\"в этот день солнце не восходит или не заходит\"}\n");

  r = svc().get("/api/sun/preview?lat=abc&city=%D0%9C%D1%83%D1%80%D0%BC%D0%B0%D0%BD%D1%81%D0%BA");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["lat"], 68.9585);
  r = svc().get("/api/sun/preview?city=Atlantis");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "город \"Atlantis\" не найден");
}

TEST_F(Settings, BrokerPasswordStaysWithItsBroker) {
  // The same broker, its address written another way: the stored password stays, no note.
  const std::string same = "127.0.0.1:" + std::to_string(broker_->port());
  Reply r = svc().post("/api/settings", R"({"broker":")" + same + R"(","username":"u","password":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json().contains("note")) << r.body;
  EXPECT_NE(settings_file().find("broker-secret"), std::string::npos);

  // Another address with an empty password: the stored one is dropped and the answer says so.
  r = svc().post("/api/settings", R"({"broker":"tcp://192.0.2.1:1883","username":"u","password":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().size(), 3u) << r.body;  // note, ok, settings
  EXPECT_EQ(r.json()["note"], "пароль брокера сброшен: адрес брокера изменился, а новый пароль не введён");
  EXPECT_EQ(r.body.find("broker-secret"), std::string::npos);
  EXPECT_EQ(settings_file().find("broker-secret"), std::string::npos);

  // A new password for the new address is simply taken.
  r = svc().post("/api/settings", R"({"broker":"tcp://192.0.2.2:1883","username":"u","password":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json().contains("note"));
  EXPECT_NE(settings_file().find("other"), std::string::npos) << settings_file();
}

TEST_F(Settings, TelegramSettingsNeverShowTheToken) {
  Reply r = svc().post("/api/settings/telegram", R"({"token":"77:GOOD-token","chats":["5"," 6"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"telegram\":{\"chats\":[\"5\",\" 6\"],\"hasToken\":true}}\n");
  r = svc().post("/api/settings/telegram", R"({"token":"","chats":[]})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"telegram\":{\"chats\":null,\"hasToken\":true}}\n");
  EXPECT_NE(settings_file().find("GOOD-token"), std::string::npos);  // kept, in the owner-only file
  EXPECT_EQ(svc().get("/api/bootstrap").body.find("GOOD-token"), std::string::npos);
  for (const char* bad : {"{", R"({"chats":"5"})", R"({"token":5})"}) {
    EXPECT_EQ(svc().post("/api/settings/telegram", bad).status, 400) << bad;
  }
}

TEST_F(Settings, ChatFinderAndTestMessage) {
  // Nothing saved yet: the query's token.
  Reply r = svc().get("/api/telegram/chats?token=77%3AGOOD-token");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[{\"id\":\"5\",\"title\":\"Ира\",\"type\":\"private\"}]\n");
  r = svc().get("/api/telegram/chats");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "Unauthorized");

  r = svc().post("/api/telegram/test", R"({"token":"1:wrong"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "токен не принят: Unauthorized");

  // With no chats anywhere the token is still checked.
  r = svc().post("/api/telegram/test", R"({"token":"77:GOOD-token"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"bot\":\"@home_bot\",\"note\":\"чаты не указаны — сообщение не отправлялось\",\"ok\":true}\n");

  ASSERT_EQ(svc().post("/api/settings/telegram", R"({"token":"77:GOOD-token","chats":["5","6"]})").status, 200);
  // A broken body is read as far as it goes: the saved token and chats, the default text.
  r = svc().post("/api/telegram/test", "not json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"bot\":\"@home_bot\",\"ok\":true,\"sent\":2}\n");
  const Json sent = Json::parse(fake_.requests().back().body);
  EXPECT_EQ(sent["text"], "ZORV Script на связи ⚡");
  EXPECT_EQ(sent["disable_notification"], false);
  EXPECT_FALSE(sent.contains("parse_mode"));

  r = svc().post("/api/telegram/test", R"({"chats":["bad","5"],"text":"проверка"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "не доставлено — bad: Bad Request: chat not found");
  EXPECT_EQ(Json::parse(fake_.requests().back().body)["text"], "проверка");
  r = svc().get("/api/telegram/chats");
  EXPECT_EQ(r.status, 200);
}

// A Bot API answer cut short while quoting the request path: the parser's report of it comes
// back in the route's answer with the token masked, whole or cut.
TEST_F(Settings, ATruncatedBotApiAnswerShowsNoTokenInTheAnswer) {
  for (const std::size_t keep : {std::string::npos, std::size_t{14}}) {
    fake_.set_handler([keep](const FakeRequest& r) {
      return FakeResponse{404, R"({"ok":false,"description":"Not Found: )" + r.path.substr(0, keep)};
    });
    for (const Reply& r : {svc().post("/api/telegram/test", R"({"token":"77:SECRET-token","chats":["5"]})"),
                           svc().get("/api/telegram/chats?token=77%3ASECRET-token")}) {
      EXPECT_EQ(r.status, 502);
      EXPECT_NE(r.json()["error"].get<std::string>().find("ответ Telegram не разобран"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("SEC"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("77:"), std::string::npos) << r.body;
    }
  }
}

// Sends one whole request on a connection of its own and returns the socket, left open.
int send_raw(int port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  return fd;
}

// A client that gives up on a slow outside call takes the call with it: the outside server
// sees its connection dropped long before the route's own deadline (10 s and more), and the
// service stays ready for the next request.
TEST_F(Settings, OutsideCallsEndWhenTheClientGoesAway) {
  fake_.set_handler([](const FakeRequest&) { return FakeResponse{200, "{}", "", std::chrono::seconds(30)}; });
  const std::string location = R"({"city":"Медленный"})";
  const std::string routes[] = {
      "GET /api/geo/search?q=%D0%9C%D0%B5%D0%B4 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/sun/preview?city=%D0%9C%D0%B5%D0%B4 HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/settings/location HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(location.size()) +
          "\r\n\r\n" + location,
      "GET /api/telegram/chats?token=1%3Aslow HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/telegram/test HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n{\"token\":\"1:s\"}",
  };
  for (const auto& request : routes) {
    SCOPED_TRACE(request);
    const std::size_t asked = fake_.request_count();
    const std::size_t abandoned = fake_.abandoned_count();
    const int fd = send_raw(svc().port(), request);
    EXPECT_TRUE(wait_until([&] { return fake_.request_count() > asked; }, 5s));
    const auto hung_up = std::chrono::steady_clock::now();
    ::close(fd);
    EXPECT_TRUE(wait_until([&] { return fake_.abandoned_count() > abandoned; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - hung_up, 5s);
  }
  EXPECT_EQ(svc().get("/api/scenarios").status, 200);
}

// A stop does not wait on an outside service beyond its deadline: the handlers still waiting
// are cancelled, so the server is done with them by the time the hub is stopped (the hub's
// stop would end their calls too, but only after the server's destruction had waited for them).
TEST_F(Settings, StopCancelsHandlersWaitingOnOutsideServices) {
  fake_.set_handler([](const FakeRequest&) { return FakeResponse{200, "{}", "", std::chrono::seconds(30)}; });
  const int fd = send_raw(svc().port(), "GET /api/telegram/chats?token=1%3Aslow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return fake_.request_count() > 0; }, 5s));
  const auto begun = std::chrono::steady_clock::now();
  svc().shutdown(500ms);
  // The chats call alone may wait 15 s; the client stays connected all along.
  EXPECT_TRUE(wait_until([&] { return fake_.abandoned_count() > 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  ::close(fd);
}

}  // namespace
}  // namespace dororiruvi::test
