/*
 * Lets requests through on a session cookie or a bearer token, and trades a password for a new
 * session. check passes open paths and answers 401 when neither credential fits. login asks
 * may_try, reads the password, asks again and verifies it under verify_mu_, then either counts a
 * failure in throttle_ or adds an entry to sessions_. Both maps are touched under mu_, and where
 * both mutexes are needed verify_mu_ is taken first. Sessions and tokens are matched by the hash
 * of what the client sent.
 */
#include "web/auth.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace dororiruvi::web {
namespace {

constexpr std::size_t kSecretBytes = 32;  // session ids and tokens: 256 random bits

constexpr std::string_view kNeedLogin = "нужно войти: сеанс не найден или истёк";
constexpr std::string_view kWrongPassword = "неверный пароль";
constexpr std::string_view kTooManyFailures = "слишком много неудачных попыток входа, повторите через минуту";
constexpr std::string_view kLoginOff = "вход по паролю не включён";

// libsodium picks its implementations once; every entry point below runs after it.
bool sodium_ready() {
  // A static local is initialised once even with concurrent callers. sodium_init gives 1 when the
  // library was already started, which counts as ready too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  // sodium_bin2hex also writes a closing zero, so 32 bytes need room for 65 characters; pop_back
  // then leaves the 64 digits.
  std::string out(2 * n + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

std::string random_hex() {
  sodium_ready();
  std::array<unsigned char, kSecretBytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex = to_hex(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

// Secrets are compared by hash in constant time: neither a session id nor a token is kept as
// it was sent.
std::string secret_hash(std::string_view secret) {
  sodium_ready();
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  // No key is used, so a token gives the same hash after a restart and still matches the one in
  // the settings.
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  return to_hex(digest.data(), digest.size());
}

bool same_text(std::string_view a, std::string_view b) {
  // The sizes must agree first, since sodium_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Decided on the segments the router will see, so "/%61pi/..." is the same as "/api/...".
bool protected_target(std::string_view target) {
  // The query is cut off before splitting, so "/api/login?x=1" is judged as "api", "login".
  const auto segments = split_path(target.substr(0, target.find('?')));
  if (segments.empty()) return false;
  // The live channel, and the figures and health of the service: what a monitor reads takes a
  // token like any script.
  if (segments.size() == 1 && (segments[0] == "ws" || segments[0] == "metrics" || segments[0] == "healthz")) {
    return true;
  }
  if (segments[0] != "api") return false;
  // Exactly two segments are required: "/api/login" is open, while "/api/login/x" and plain "/api"
  // need a credential. The method is not looked at, so the status query and the login itself both
  // pass.
  return !(segments.size() == 2 && (segments[1] == "login" || segments[1] == "logout"));
}

// Serves login and logout alike: a browser drops a cookie that arrives with Max-Age=0, but only if
// name and path match those it was set with, so both must go through here.
Response with_cookie(Response r, std::string value, std::chrono::seconds max_age) {
  r.headers.emplace_back("Set-Cookie", textf("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict", kSessionCookie,
                                             value, static_cast<long long>(max_age.count())));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace

Result<std::string> hash_password(std::string_view password, PasswordCost cost) {
  if (password.empty()) return fail("пароль пуст", ErrorKind::Invalid);
  if (password.size() > kMaxPasswordBytes) {
    return fail(textf("пароль длиннее %d байт", kMaxPasswordBytes), ErrorKind::Invalid);
  }
  if (!sodium_ready()) return fail("libsodium не запускается");
  const bool quick = cost == PasswordCost::Quick;
  std::array<char, crypto_pwhash_STRBYTES> out{};
  // The result text carries its own salt and cost limits, which is why password_matches needs no
  // PasswordCost.
  if (crypto_pwhash_str(out.data(), password.data(), password.size(),
                        quick ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        quick ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return fail("не хватает памяти для хеша пароля");
  }
  return std::string(out.data());
}

bool password_matches(std::string_view password, const std::string& hash) {
  // The stored text and its closing zero must fit in crypto_pwhash_STRBYTES, so a hash of that
  // size or longer is turned away. An empty hash means no password is set and must match nothing.
  if (password.empty() || password.size() > kMaxPasswordBytes || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) {
    return false;
  }
  if (!sodium_ready()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

NewToken new_token() {
  NewToken t;
  t.token = random_hex();
  t.hash = token_hash(t.token);
  return t;
}

std::string token_hash(std::string_view token) { return secret_hash(token); }

// The returned view points into header and lives no longer than its text. For "a=1; b=2" and "b",
// the first round skips "a=1" and the second returns "2".
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = trim_space(header.substr(0, semi));
    // Moved on before the checks below, so that continue always reaches the next pair; after the
    // last pair the empty view ends the loop.
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || trim_space(pair.substr(0, eq)) != name) continue;
    std::string_view value = trim_space(pair.substr(eq + 1));
    // The length check keeps a lone quote from being taken as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  authorization = trim_space(authorization);
  constexpr std::string_view kScheme = "bearer";
  // The strict size check makes the index after the scheme valid. That character must be a blank,
  // so "Bearerabc" is refused while "Bearer abc" yields "abc".
  if (authorization.size() <= kScheme.size() || to_lower_ascii(authorization.substr(0, kScheme.size())) != kScheme ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return std::nullopt;
  }
  std::string_view token = trim_space(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

Auth::Auth(config::Auth settings, AuthLimits limits, Now now)
    : settings_(std::move(settings)), limits_(limits), now_(std::move(now)) {
  sodium_ready();
}

SteadyTime Auth::now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

std::optional<Response> Auth::check(std::string_view target, std::string_view cookie_header,
                                    std::string_view authorization) const {
  // An empty result means the request may go on.
  if (!enabled() || !protected_target(target)) return std::nullopt;
  if (has_session(cookie_header) || has_token(authorization)) return std::nullopt;
  Response r = error_response(401, kNeedLogin);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

bool Auth::has_session(std::string_view cookie_header) const {
  const auto id = cookie_value(cookie_header, kSessionCookie);
  // An id from random_hex has 64 characters; anything else is refused without hashing or taking
  // the lock.
  if (!id || id->size() != 2 * kSecretBytes) return false;
  const std::string key = secret_hash(*id);
  const SteadyTime at = now();
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  // The end itself is already too late. Expired entries are removed when met, which is why
  // sessions_ is mutable in a const method.
  if (it->second <= at) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

bool Auth::has_token(std::string_view authorization) const {
  const auto token = bearer_token(authorization);
  if (!token || settings_.tokens.empty()) return false;
  const std::string hash = token_hash(*token);
  // Every stored hash is compared, so the time does not tell which one (if any) matched.
  bool found = false;
  for (const auto& stored : settings_.tokens) found |= same_text(hash, stored.hash);
  return found;
}

// Only judges; note_failure does the counting. With five failures allowed, counts up to 4 pass,
// and at 5 the first refusal gives RefusedFirst and later ones Refused. Once the window has passed
// since the first failure, the entry is erased and the client starts afresh.
Auth::Attempt Auth::may_try(const std::string& client, SteadyTime at) {
  std::lock_guard lock(mu_);
  auto it = throttle_.find(client);
  if (it != throttle_.end() && at - it->second.since >= limits_.failure_window) {
    throttle_.erase(it);
    it = throttle_.end();
  }
  if (it != throttle_.end()) {
    if (it->second.count < limits_.failures_allowed) return Attempt::Allowed;
    if (it->second.refusal_logged) return Attempt::Refused;
    it->second.refusal_logged = true;
    return Attempt::RefusedFirst;
  }
  // A client without an entry needs a free slot, or its failure could not be remembered. A refusal
  // here has no entry to hold refusal_logged, so it stays out of the log.
  if (throttle_.size() >= limits_.max_clients) prune_clients(at);
  return throttle_.size() < limits_.max_clients ? Attempt::Allowed : Attempt::Refused;
}

void Auth::note_failure(const std::string& client, SteadyTime at) {
  std::lock_guard lock(mu_);
  auto it = throttle_.find(client);
  if (it == throttle_.end()) {
    if (throttle_.size() >= limits_.max_clients) prune_clients(at);
    if (throttle_.size() >= limits_.max_clients) return;
    // since is set only on insertion, so further failures do not prolong the window.
    it = throttle_.emplace(client, Failures{at, 0}).first;
  }
  ++it->second.count;
}

// The caller must hold mu_; locking it here again would deadlock, as the mutex is not recursive.
void Auth::prune_clients(SteadyTime at) {
  std::erase_if(throttle_, [&](const auto& entry) { return at - entry.second.since >= limits_.failure_window; });
}

Response Auth::login(std::string_view body, std::string_view client_address) {
  if (!enabled()) return error_response(400, kLoginOff);
  const std::string client(client_address);
  const auto refused = [&](Attempt attempt) {
    if (attempt == Attempt::RefusedFirst) {
      log_line(textf("web: вход с %s отклонён: слишком много неудачных попыток", client));
    }
    return error_response(429, kTooManyFailures);
  };
  // Asked before the body is read and again in turn, so parallel guesses of one client
  // cannot all slip in while earlier ones are being checked.
  if (const auto attempt = may_try(client, now()); attempt != Attempt::Allowed) return refused(attempt);
  std::string password;
  if (auto parsed = parse_json(body); !parsed) {
    return error_response(400, textf("неверное тело запроса: %v", parsed.error()));
  } else if (auto object = expect_object(*parsed); !object) {
    return error_response(400, object.error().text());
  } else if (auto text = json_get_string(*parsed, "password"); !text) {
    return error_response(400, text.error().text());
  } else {
    password = std::move(*text);
  }

  bool matches = false;
  {
    // Held across the second check, the hash and the counting. If a client stands at 4 failures
    // and sends two wrong guesses at once, the first raises the count to 5 and the second is
    // refused without being hashed.
    std::lock_guard one_at_a_time(verify_mu_);
    if (const auto attempt = may_try(client, now()); attempt != Attempt::Allowed) {
      sodium_memzero(password.data(), password.size());
      return refused(attempt);
    }
    matches = password_matches(password, settings_.password_hash);
    if (!matches) note_failure(client, now());
  }
  sodium_memzero(password.data(), password.size());
  if (!matches) {
    log_line(textf("web: неудачный вход с %s", client));
    return error_response(401, kWrongPassword);
  }
  // Read anew after the slow hash, so the session's lifetime starts at the success and not at the
  // request's arrival.
  const SteadyTime at = now();

  const std::string id = random_hex();
  {
    std::lock_guard lock(mu_);
    // Expired sessions go first, so that a live one is dropped only when the limit is reached by
    // live ones.
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second <= at; });
    if (sessions_.size() >= limits_.max_sessions) {
      // Every session gets the same lifetime, so the earliest end belongs to the oldest login. At
      // 256 entries one goes, and the new one brings the count back to 256.
      const auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
      sessions_.erase(oldest);
    }
    sessions_[secret_hash(id)] = at + limits_.session_lifetime;
  }
  log_line(textf("web: вход с %s", client));
  // The cookie carries the id itself, with the same lifetime as the entry in sessions_.
  return with_cookie(ok_response(), id, limits_.session_lifetime);
}

// Answers ok and clears the cookie even when the session is unknown or already gone, so repeating
// a logout does no harm.
Response Auth::logout(std::string_view cookie_header) {
  if (const auto id = cookie_value(cookie_header, kSessionCookie); id && !id->empty()) {
    const std::string key = secret_hash(*id);
    std::lock_guard lock(mu_);
    sessions_.erase(key);
  }
  return with_cookie(ok_response(), "", std::chrono::seconds(0));
}

Response Auth::status(std::string_view cookie_header, std::string_view authorization) const {
  Json body = Json::object();
  body["enabled"] = enabled();
  // A valid bearer token counts as a session here too; with the login off this is false whatever
  // was sent.
  body["session"] = enabled() && (has_session(cookie_header) || has_token(authorization));
  Response r = json_response(200, body);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Expired sessions are counted until has_session meets them or a login sweeps them out.
std::size_t Auth::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace dororiruvi::web
