// The login's own logic without a server: header parsing, the gate's choice of routes, session
// ends and the slowing of guesses on a clock the test moves.

#include "web/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace dororiruvi::web {
namespace {

using namespace std::chrono_literals;

// A cookie's name has to match as a whole, so x_dororiruvi_session and dororiruvi_session_x both
// count as absent. Spaces around the name and value and quotes around the value are dropped, and
// the first of two equal names wins. An empty value ("") is kept apart from a missing cookie
// (nullopt), and a bare name without = counts as missing.
TEST(AuthHeaders, CookieValue) {
  const struct {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"dororiruvi_session=abc", "abc"},
      {"a=1; dororiruvi_session=abc; b=2", "abc"},
      {"a=1;dororiruvi_session = abc ;b=2", "abc"},
      {"dororiruvi_session=\"abc\"", "abc"},
      {"dororiruvi_session=first; dororiruvi_session=second", "first"},
      {"dororiruvi_session=", ""},
      {"", std::nullopt},
      {"x_dororiruvi_session=abc", std::nullopt},
      {"dororiruvi_session_x=abc", std::nullopt},
      {"dororiruvi_session", std::nullopt},
      {";;; ;", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = cookie_value(c.header, kSessionCookie);
    // The result is turned into an optional std::string so that both sides have one type, and
    // nullopt stays distinct from "".
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.header;
  }
}

// The scheme is matched in any letter case but must be followed by a space or tab, so "Bearerabc"
// is refused. Unlike an empty cookie, a scheme with nothing after it gives nullopt, not "".
TEST(AuthHeaders, BearerToken) {
  const struct {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer abc", "abc"},      {"bearer  abc ", "abc"}, {"BEARER\tabc", "abc"}, {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},  {"Bearerabc", std::nullopt}, {"Basic abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = bearer_token(c.header);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.header;
  }
}

TEST(AuthSecrets, PasswordHashAndTokens) {
  EXPECT_FALSE(hash_password("").has_value());
  // One byte above the limit is the smallest length that must fail. The limit counts bytes, so
  // Cyrillic text in UTF-8 reaches it with half as many letters.
  EXPECT_FALSE(hash_password(std::string(kMaxPasswordBytes + 1, 'x'), PasswordCost::Quick).has_value());
  const auto hash = hash_password("пароль 1", PasswordCost::Quick);
  ASSERT_TRUE(hash.has_value()) << hash.error().text();
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
  EXPECT_EQ(hash->find("пароль"), std::string::npos);
  EXPECT_NE(*hash, *hash_password("пароль 1", PasswordCost::Quick));  // salted
  EXPECT_TRUE(password_matches("пароль 1", *hash));
  // The last entry differs by a trailing space alone: passwords are compared untrimmed.
  for (const char* wrong : {"пароль 2", "пароль", "", "пароль 1 "}) EXPECT_FALSE(password_matches(wrong, *hash)) << wrong;
  // A stored string that cannot be parsed must count as a mismatch, not as an error.
  EXPECT_FALSE(password_matches("x", "not a hash"));

  const NewToken a = new_token();
  const NewToken b = new_token();
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_NE(a.token, b.token);
  // Unlike the password hash, a token's hash has no salt and can be computed again from the token,
  // so the config needs to hold just the hash.
  EXPECT_EQ(a.hash, token_hash(a.token));
  EXPECT_NE(a.hash, a.token);
}

// Gives the first Set-Cookie value, or an empty string when the response sets none.
std::string cookie_from(const Response& r) {
  for (const auto& [name, value] : r.headers) {
    if (name == "Set-Cookie") return value;
  }
  return {};
}

// "dororiruvi_session=ID; Path=..." → "dororiruvi_session=ID", as a browser sends it back.
std::string sent_back(const Response& r) {
  const std::string set = cookie_from(r);
  // Without a ';' find gives npos and substr keeps the whole string, so an empty input stays
  // empty.
  return set.substr(0, set.find(';'));
}

// The password hash and the token are shared by the whole suite, while gtest builds a new fixture
// object, and so a new clock, for each test.
class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Argon2 is slow by design, so the hash is made once for the suite, at the quick cost.
    hash_ = new std::string(*hash_password("верный", PasswordCost::Quick));
    token_ = new NewToken(new_token());
  }
  static void TearDownTestSuite() {
    delete hash_;
    delete token_;
  }

  Auth make(AuthLimits limits = {}) {
    // The lambda holds this and reads the clock at each call, so a later clock_.advance() is seen
    // by an Auth already built. That Auth must not outlive the fixture.
    return Auth(config::Auth{*hash_, {{"скрипт", token_->hash}}}, limits, [this] { return clock_.steady_now(); });
  }
  // The password is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  static std::string password_body(const std::string& password) { return R"({"password":")" + password + "\"}"; }

  static std::string* hash_;
  static NewToken* token_;
  ManualClock clock_;
};

std::string* AuthTest::hash_ = nullptr;
NewToken* AuthTest::token_ = nullptr;

TEST_F(AuthTest, OffWithoutPasswordEvenWithTokens) {
  // An empty password hash switches the login off even though a token is configured. check() then
  // returns nullopt, which means the request may pass.
  Auth auth(config::Auth{"", {{"скрипт", token_->hash}}});
  EXPECT_FALSE(auth.enabled());
  EXPECT_FALSE(auth.check("/api/bootstrap", "", "").has_value());
  EXPECT_FALSE(auth.check("/ws", "", "").has_value());
  EXPECT_EQ(auth.login(password_body("верный"), "10.0.0.1").status, 400);
  EXPECT_EQ(auth.status("", "").body, "{\"enabled\":false,\"session\":false}\n");
}

// The path is judged after percent-decoding (%61 is "a") and without its query. The exceptions are
// exact: /api/login is open but /api/login/ is not, and /metrics is closed but /metrics/x is not.
TEST_F(AuthTest, GateProtectsTheApiTheLiveChannelAndTheServiceFiguresOnly) {
  Auth auth = make();
  const struct {
    const char* target;
    bool refused;
  } cases[] = {
      {"/api/bootstrap", true},   {"/api/scenarios/x?y=1", true}, {"/api/no-such-route", true},
      {"/%61pi/bootstrap", true}, {"/api", true},                 {"/ws", true},
      {"/ws?x=1", true},          {"/api/login/", true},          {"/api/login", false},
      {"/api/login?x", false},    {"/api/logout", false},         {"/", false},
      {"/index.html", false},     {"/js/app.js", false},          {"/style.css", false},
      {"/metrics", true},         {"/healthz", true},             {"/metrics/x", false},
  };
  for (const auto& c : cases) {
    const auto refusal = auth.check(c.target, "", "");
    EXPECT_EQ(refusal.has_value(), c.refused) << c.target;
    if (refusal) {
      EXPECT_EQ(refusal->status, 401);
      EXPECT_NE(refusal->body.find("\"error\":\"нужно войти"), std::string::npos) << refusal->body;
    }
  }
  EXPECT_FALSE(auth.check("/api/bootstrap", "", "Bearer " + token_->token).has_value());
  // The hash kept in the config must not work as a token itself, nor may a valid token pass under
  // another scheme.
  for (const std::string& wrong : {"Bearer " + new_token().token, "Bearer " + token_->hash, "Basic " + token_->token}) {
    EXPECT_TRUE(auth.check("/api/bootstrap", "", wrong).has_value()) << wrong;
  }
}

TEST_F(AuthTest, SessionCookieLastsItsLifetimeAndEndsWithLogout) {
  AuthLimits limits;
  limits.session_lifetime = 3600s;
  Auth auth = make(limits);
  EXPECT_EQ(auth.login(password_body("неверный"), "10.0.0.1").status, 401);
  EXPECT_EQ(auth.sessions(), 0u);

  const Response ok = auth.login(password_body("верный"), "10.0.0.1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string set = cookie_from(ok);
  for (const char* part : {"; Path=/", "; Max-Age=3600", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(set.find(part), std::string::npos) << set;
  }
  // Another cookie goes first so that the session has to be found inside a longer header.
  const std::string cookie = "other=1; " + sent_back(ok);
  EXPECT_EQ(sent_back(ok).size(), std::string("dororiruvi_session=").size() + 64);
  EXPECT_FALSE(auth.check("/api/bootstrap", cookie, "").has_value());
  EXPECT_EQ(auth.status(cookie, "").body, "{\"enabled\":true,\"session\":true}\n");
  // An id of the right length that was never issued must be refused.
  EXPECT_TRUE(auth.check("/api/bootstrap", "dororiruvi_session=" + std::string(64, '0'), "").has_value());

  // The session passes at 3599 s and is refused at exactly 3600 s. The check made in between does
  // not prolong it.
  clock_.advance(3599s);
  EXPECT_FALSE(auth.check("/ws", cookie, "").has_value());
  clock_.advance(1s);
  EXPECT_TRUE(auth.check("/ws", cookie, "").has_value());
  EXPECT_EQ(auth.sessions(), 0u);

  const Response again = auth.login(password_body("верный"), "10.0.0.1");
  const Response other = auth.login(password_body("верный"), "10.0.0.2");
  // Logging out ends just the session whose cookie is sent; the one opened from the second address
  // goes on.
  const Response out = auth.logout(sent_back(again));
  EXPECT_EQ(out.status, 200);
  // Max-Age=0 tells the browser to drop its cookie at once.
  EXPECT_NE(cookie_from(out).find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(auth.check("/api/bootstrap", sent_back(again), "").has_value());
  EXPECT_FALSE(auth.check("/api/bootstrap", sent_back(other), "").has_value());
}

TEST_F(AuthTest, SessionsAreBoundedByDroppingTheOldest) {
  AuthLimits limits;
  limits.max_sessions = 2;
  Auth auth = make(limits);
  std::vector<std::string> cookies;
  for (int i = 0; i < 3; ++i) {
    cookies.push_back(sent_back(auth.login(password_body("верный"), "10.0.0.1")));
    // The step gives the sessions distinct ages of 0, 1 and 2 s, so it is clear that the third
    // login must push out cookies[0].
    clock_.advance(1s);
  }
  EXPECT_EQ(auth.sessions(), 2u);
  EXPECT_TRUE(auth.check("/api/bootstrap", cookies[0], "").has_value());
  EXPECT_FALSE(auth.check("/api/bootstrap", cookies[1], "").has_value());
  EXPECT_FALSE(auth.check("/api/bootstrap", cookies[2], "").has_value());
}

TEST_F(AuthTest, FailuresAreSlowedPerClientWithinTheWindow) {
  AuthLimits limits;
  limits.failures_allowed = 3;
  limits.failure_window = 60s;
  Auth auth = make(limits);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(auth.login(password_body("неверный"), "10.0.0.1").status, 401) << i;
  // Refused before the password is looked at: the right one does not help now.
  const Response refused = auth.login(password_body("верный"), "10.0.0.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("слишком много неудачных попыток входа"), std::string::npos) << refused.body;
  EXPECT_EQ(auth.login(password_body("верный"), "10.0.0.2").status, 200);  // another client

  clock_.advance(59s);
  // This refused try at 59 s must not extend the wait: one second later the three failures from
  // the start leave the 60 s window.
  EXPECT_EQ(auth.login(password_body("верный"), "10.0.0.1").status, 429);
  clock_.advance(1s);
  EXPECT_EQ(auth.login(password_body("верный"), "10.0.0.1").status, 200);

  // A missing or empty password is a wrong one; a body that is no login form is refused as such.
  EXPECT_EQ(auth.login(R"({})", "10.0.0.3").status, 401);
  EXPECT_EQ(auth.login(R"({"password":""})", "10.0.0.3").status, 401);
  // Malformed bodies must not count as failures. Two were counted above, so the next wrong
  // password is the third and still gets 401; had these three counted, it would get 429.
  for (const char* body : {R"({"password":42})", "not json", "[1]"}) EXPECT_EQ(auth.login(body, "10.0.0.3").status, 400) << body;
  EXPECT_EQ(auth.login(password_body("неверный"), "10.0.0.3").status, 401);
  EXPECT_EQ(auth.login(password_body("верный"), "10.0.0.3").status, 429);
}

TEST_F(AuthTest, ClientTableIsBounded) {
  AuthLimits limits;
  limits.failures_allowed = 1;
  limits.max_clients = 2;
  Auth auth = make(limits);
  EXPECT_EQ(auth.login(password_body("x"), "10.0.0.1").status, 401);
  EXPECT_EQ(auth.login(password_body("x"), "10.0.0.2").status, 401);
  // The table is full of fresh failures: a third address may not try until a window passes.
  EXPECT_EQ(auth.login(password_body("верный"), "10.0.0.3").status, 429);
  // After this step the old failures must have expired and made room in the table, so the default
  // failure window may not exceed 60 s.
  clock_.advance(60s);
  EXPECT_EQ(auth.login(password_body("верный"), "10.0.0.3").status, 200);
}

// Checking the limit and claiming an attempt must be one step. If threads checked first and
// counted after the slow hash, more than two of the eight could get through to a 401.
TEST_F(AuthTest, ParallelGuessesOfOneClientStayWithinTheLimit) {
  AuthLimits limits;
  limits.failures_allowed = 2;
  Auth auth = make(limits);
  std::vector<int> statuses(8);
  {
    // The inner block makes the jthreads join in their destructors, so every status is written
    // before the counting below.
    std::vector<std::jthread> guesses;
    for (auto& status : statuses) {
      // Each thread writes its own element, and the vector is sized beforehand, so the references
      // stay valid and need no lock.
      guesses.emplace_back([&auth, &status] { status = auth.login(password_body("неверный"), "10.0.0.1").status; });
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 6);
}

}  // namespace
}  // namespace dororiruvi::web
