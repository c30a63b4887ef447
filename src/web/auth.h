#pragma once
// The optional login of the web interface: the password and token hashes of the settings, the
// sessions of the browsers that logged in, and the slowing of password guesses per client.
// When no password is set, every request passes, as before the login existed.
//
// What is protected: /api/* (but the login routes themselves), the live channel /ws, /metrics and
// /healthz. The editor's files stay free, since the login form is one of them and they hold
// nothing of the home.
//
// Thread rule: Auth is safe for concurrent use. mu_ guards sessions_ and throttle_; verify_mu_
// lets one password check run at a time (each takes tens of MB for a moment, which a small
// controller has once, not four times). No lock is held while hashing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "web/router.h"

namespace dororiruvi::web {

inline constexpr char kSessionCookie[] = "dororiruvi_session";
// Longer passwords are refused when set and never match when typed.
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxTokenNameBytes = 64;
inline constexpr std::size_t kMaxTokens = 64;

// How slow the password hash is. Interactive is the service's (Argon2id, 64 MiB, a few tenths
// of a second on the controller); Quick exists for tests, which hash many times.
enum class PasswordCost { Interactive, Quick };

// The crypto_pwhash_str text of password (salted Argon2id). Refuses an empty password and one
// longer than kMaxPasswordBytes.
Result<std::string> hash_password(std::string_view password, PasswordCost cost = PasswordCost::Interactive);
// Whether password matches a hash made by hash_password, in time that does not depend on
// where they differ. A malformed hash matches nothing.
bool password_matches(std::string_view password, const std::string& hash);

// A new API token (64 hex digits of 256 random bits) and the hash that the settings keep.
struct NewToken {
  std::string token;
  std::string hash;
};
NewToken new_token();
// The hash of a token as the settings keep it (hex of BLAKE2b-256).
std::string token_hash(std::string_view token);

// The value of the cookie name in a Cookie header ("a=1; b=2"); nothing when it is absent.
// The first one wins when a name repeats.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);
// The token of "Authorization: Bearer TOKEN" (scheme in any letter case); nothing otherwise.
std::optional<std::string_view> bearer_token(std::string_view authorization);

struct AuthLimits {
  std::chrono::seconds session_lifetime{30 * 24 * 3600};
  // Beyond this many open sessions the one closest to its end is dropped.
  std::size_t max_sessions = 256;
  // Failed logins a client may make within the window; more get 429 until it has passed.
  int failures_allowed = 5;
  std::chrono::seconds failure_window{60};
  // Clients whose failures are remembered; when every slot holds a recent failure, logins from
  // clients not among them are refused with 429 until a window passes.
  std::size_t max_clients = 4096;
};

class Auth {
 public:
  using Now = std::function<SteadyTime()>;

  // now: the clock for session ends and failure windows; empty means the steady clock.
  explicit Auth(config::Auth settings, AuthLimits limits = {}, Now now = {});
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  bool enabled() const { return !settings_.password_hash.empty(); }

  // The gate every request passes before routing: nothing when it may go on, otherwise the 401
  // answer. target: path and query as sent.
  std::optional<Response> check(std::string_view target, std::string_view cookie_header,
                                std::string_view authorization) const;

  // POST /api/login {"password": "..."} from the client address: a session cookie on success;
  // 401 for a wrong password, 429 once the client has failed too often, 400 for a bad body or
  // when the login is off. Slow: runs the password hash. Failures go to the process log.
  Response login(std::string_view body, std::string_view client);
  // POST /api/logout: ends the session of the cookie (if any) and clears the cookie.
  Response logout(std::string_view cookie_header);
  // GET /api/login: {"enabled": bool, "session": bool}, so the editor knows whether to offer
  // the form and the logout button.
  Response status(std::string_view cookie_header, std::string_view authorization) const;

  // Open sessions, for tests.
  std::size_t sessions() const;

 private:
  struct Failures {
    SteadyTime since;  // the first failure of the current window
    int count = 0;
    bool refusal_logged = false;  // one log line per window, however many refusals follow
  };
  enum class Attempt { Allowed, Refused, RefusedFirst };

  SteadyTime now() const;
  bool has_session(std::string_view cookie_header) const;
  bool has_token(std::string_view authorization) const;
  Attempt may_try(const std::string& client, SteadyTime at);
  void note_failure(const std::string& client, SteadyTime at);
  void prune_clients(SteadyTime at);

  const config::Auth settings_;
  const AuthLimits limits_;
  const Now now_;

  mutable std::mutex mu_;
  // Keyed by the hash of the session id, so a lookup's timing tells nothing about the id.
  mutable std::map<std::string, SteadyTime> sessions_;  // end of each session
  std::map<std::string, Failures> throttle_;              // by client address
  std::mutex verify_mu_;
};

}  // namespace dororiruvi::web
