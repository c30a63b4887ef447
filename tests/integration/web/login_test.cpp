// The login through the real server: the gate on /api and /ws, the session cookie, tokens and
// the slowing of password guesses.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config.h"
#include "service.h"
#include "support/broker.h"
#include "web/auth.h"

namespace dororiruvi::test {
namespace {

// The broker, the password hash and the token are made once for the suite and shared, while each
// test starts its own Service on its own scratch directory. Failed logins and sessions are
// therefore made against a server that no other test has used, which the exact count of guesses in
// RepeatedFailuresAreAnswered429 relies on.
class Login : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new Broker();
    // The cheap hash keeps the test fast; the server reads its cost from the hash itself.
    hash_ = new std::string(*web::hash_password("сезам, откройся", web::PasswordCost::Quick));
    token_ = new web::NewToken(web::new_token());
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete hash_;
    delete token_;
  }
  void SetUp() override {
    // The server is configured with the token's hash only; the plain token stays in token_ for the
    // tests to send.
    service_ = std::make_unique<Service>(broker_->address(), dir_.path(), Outside{}, web::ServerLimits{}, "",
                                         config::Auth{*hash_, {{"скрипт", token_->hash}}});
  }

  Reply login(const std::string& password) {
    // The password is pasted into the JSON unescaped, so it must hold no quote or backslash.
    return http_request(service_->port(), "POST", "/api/login", R"({"password":")" + password + "\"}");
  }
  Reply get_with(const std::string& target, const std::string& name, const std::string& value) {
    return http_request(service_->port(), "GET", target, {}, {{name, value}});
  }

  static Broker* broker_;
  static std::string* hash_;
  static web::NewToken* token_;
  ScratchDir dir_;
  // Declared after dir_, so it is destroyed first: the hub has stopped before its data directory
  // is removed.
  std::unique_ptr<Service> service_;
};

Broker* Login::broker_ = nullptr;
std::string* Login::hash_ = nullptr;
web::NewToken* Login::token_ = nullptr;

TEST_F(Login, ApiAndLiveChannelNeedASessionButTheEditorFilesDoNot) {
  // %61 is the letter a, so the last target decodes to /api/bootstrap and must meet the same gate.
  // The unknown /api/nothing-here gets 401 as well, not 404.
  for (const char* target : {"/api/bootstrap", "/api/config-raw", "/api/export", "/api/nothing-here", "/%61pi/bootstrap"}) {
    const Reply r = service_->get(target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.json().value("error", ""), "нужно войти: сеанс не найден или истёк") << target << r.body;
  }
  // Writes are refused before they run.
  EXPECT_EQ(service_->post("/api/vars", R"({"name":"x","value":1})").status, 401);
  EXPECT_EQ(service_->get("/api/vars").status, 401);
  for (const char* target : {"/", "/index.html", "/js/app.js", "/js/api.js", "/style.css"}) {
    EXPECT_EQ(service_->get(target).status, 200) << target;
  }
  const Reply status = service_->get("/api/login");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"enabled\":true,\"session\":false}\n");

  LiveClient live(service_->port(), {});
  EXPECT_EQ(live.handshake_status(), 0);
}

TEST_F(Login, SessionCookieOpensEverythingUntilLogout) {
  const Reply wrong = login("сезам");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json().value("error", ""), "неверный пароль");
  EXPECT_EQ(wrong.header("set-cookie"), "");

  const Reply ok = login("сезам, откройся");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string set = ok.header("set-cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
  // A Cookie header carries only name=value, so the attributes from the first semicolon on are cut
  // off.
  const std::string cookie = set.substr(0, set.find(';'));

  EXPECT_EQ(get_with("/api/bootstrap", "Cookie", cookie).status, 200);
  EXPECT_EQ(get_with("/api/login", "Cookie", cookie).body, "{\"enabled\":true,\"session\":true}\n");
  LiveClient live(service_->port(), {.cookie = cookie});
  EXPECT_EQ(live.handshake_status(), 101);

  const Reply out = http_request(service_->port(), "POST", "/api/logout", "", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.header("set-cookie").find("Max-Age=0"), std::string::npos);
  // The client still sends the old cookie after the logout, so a 401 here shows that the server
  // itself has ended the session and does not count on the browser dropping it.
  EXPECT_EQ(get_with("/api/bootstrap", "Cookie", cookie).status, 401);
  LiveClient after(service_->port(), {.cookie = cookie});
  EXPECT_EQ(after.handshake_status(), 0);
}

TEST_F(Login, BearerTokenServesScripts) {
  EXPECT_EQ(get_with("/api/bootstrap", "Authorization", "Bearer " + token_->token).status, 200);
  EXPECT_EQ(http_request(service_->port(), "POST", "/api/vars", R"({"name":"x","value":"1"})",
                         {{"Authorization", "Bearer " + token_->token}})
                .status,
            200);
  // A newly made token of the right form that the configuration does not list.
  EXPECT_EQ(get_with("/api/bootstrap", "Authorization", "Bearer " + web::new_token().token).status, 401);
  // The stored hash is no token.
  EXPECT_EQ(get_with("/api/bootstrap", "Authorization", "Bearer " + token_->hash).status, 401);
}

TEST_F(Login, RepeatedFailuresAreAnswered429) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("подбор " + std::to_string(i)).status, 401) << i;
  // The sixth attempt has the right password and is refused all the same: after five failures the
  // answer no longer depends on it.
  const Reply refused = login("сезам, откройся");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json().value("error", ""), "слишком много неудачных попыток входа, повторите через минуту");
  EXPECT_EQ(refused.header("set-cookie"), "");
}

TEST_F(Login, LoginFromAForeignPageIsRefused) {
  const Reply r = http_request(service_->port(), "POST", "/api/login", R"({"password":"сезам, откройся"})",
                               {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("set-cookie"), "");
}

}  // namespace
}  // namespace dororiruvi::test
