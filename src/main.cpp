// The process entry: reads the command line, loads the settings, opens the scenario store,
// starts the hub and the web server, then waits for SIGINT or SIGTERM and shuts down in a
// fixed order. It keeps no state beyond the objects it creates and wires together.

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/error.h"
#include "base/files.h"
#include "base/io.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"
#include "base/version.h"
#include "config/config.h"
#include "engine/block_types.h"
#include "engine/blocks/blocks.h"
#include "service/service.h"
#include "store/store.h"
#include "web/assets.h"
#include "web/auth.h"
#include "web/server.h"

namespace dororiruvi {
namespace {

constexpr char kUsage[] =
    "использование: dororiruvi [флаги]\n"
    "  -add-token текст\n"
    "    \tсоздать токен API с этим именем, вывести его один раз и выйти\n"
    "  -clear-password\n"
    "    \tвыключить вход по паролю и выйти\n"
    "  -config текст\n"
    "    \tпуть к файлу настроек (по умолчанию \"config.yaml\")\n"
    "  -listen текст\n"
    "    \tадрес веб-интерфейса (переопределяет файл настроек)\n"
    "  -remove-token текст\n"
    "    \tудалить токен API с этим именем и выйти\n"
    "  -set-password\n"
    "    \tпрочитать пароль входа из стандартного ввода, сохранить его хеш и выйти\n"
    "  -version\n"
    "    \tпоказать версию и выйти\n";

struct Flags {
  std::string config = "config.yaml";
  std::string listen;
  bool version = false;
  // The login: each of these changes the settings file and ends the process.
  bool set_password = false;
  bool clear_password = false;
  std::optional<std::string> add_token;
  std::optional<std::string> remove_token;
};

enum class ParseOutcome { Run, Help, Bad };

void print_raw(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<bool> parse_bool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The usual flag grammar: "-name value", "-name=value", the same with two dashes, a switch
// alone or as "-name=true"; "--" or the first word that is not a flag ends the flags.
ParseOutcome parse_flags(const std::vector<std::string_view>& args, Flags& flags) {
  const auto bad = [](const std::string& why) {
    print_raw(why + "\n" + kUsage);
    return ParseOutcome::Bad;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(textf("неверный флаг: %s", arg));
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* const toggle = name == "version"          ? &flags.version
                         : name == "set-password"   ? &flags.set_password
                         : name == "clear-password" ? &flags.clear_password
                                                    : nullptr;
    if (toggle) {
      if (!value) {
        *toggle = true;
        continue;
      }
      const auto on = parse_bool(*value);
      if (!on) return bad(textf("неверное логическое значение %q для -%s", *value, name));
      *toggle = *on;
      continue;
    }
    if (name == "help" || name == "h") {
      print_raw(kUsage);
      return ParseOutcome::Help;
    }
    if (name != "config" && name != "listen" && name != "add-token" && name != "remove-token") {
      return bad(textf("флаг не определён: -%s", name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad(textf("флагу нужно значение: -%s", name));
      value = args[++i];
    }
    if (name == "config") {
      flags.config = std::string(*value);
    } else if (name == "listen") {
      flags.listen = std::string(*value);
    } else {
      (name == "add-token" ? flags.add_token : flags.remove_token) = std::string(*value);
    }
  }
  const int login_changes = int(flags.set_password) + int(flags.clear_password) + int(flags.add_token.has_value()) +
                            int(flags.remove_token.has_value());
  if (login_changes > 1) {
    return bad("флаги -set-password, -clear-password, -add-token и -remove-token задаются по одному");
  }
  return ParseOutcome::Run;
}

// A fatal line ends the process at once: no shutdown step runs, and no destructor races the
// threads that are still working.
[[noreturn]] void fatal(const std::string& line) {
  log_line(line, Severity::Error);
  std::_Exit(1);
}

// A relative data directory lives beside the settings file, wherever the process was started.
std::string resolve_data_dir(const std::string& data_dir, const std::string& config_path) {
  if (!data_dir.empty() && data_dir.front() == '/') return data_dir;
  auto absolute = absolute_path(config_path);
  return join_path(dir_of(absolute ? *absolute : config_path), data_dir);
}

// One line of standard input, without its line end; at most one byte more than a password may
// have, so a longer one is refused instead of cut. A terminal does not echo it.
std::string read_password_line() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    print_raw("Пароль: ");
  }
  std::string line;
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    if (line.size() <= web::kMaxPasswordBytes) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    print_raw("\n");
  }
  return line;
}

bool valid_token_name(std::string_view name) {
  if (name.empty() || name.size() > web::kMaxTokenNameBytes || !is_valid_utf8(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// -set-password, -clear-password, -add-token, -remove-token: the login section of the settings
// file is changed and saved; the service is not started. A running service reads it at its next
// start.
int change_login(const Flags& flags) {
  set_log_style(LogStyle::Bare);
  const auto failed = [](const std::string& line) {
    log_line(line);
    return 1;
  };
  auto loaded = config::Settings::load(flags.config);
  if (!loaded) return failed(textf("настройки: %v", loaded.error()));
  config::Settings& settings = **loaded;
  config::Auth auth = settings.snapshot().auth;
  std::string done;
  std::string printed;  // the new token, written to standard output once the file holds its hash

  if (flags.set_password) {
    std::string password = read_password_line();
    auto hash = web::hash_password(password);
    std::fill(password.begin(), password.end(), '\0');
    if (!hash) return failed(textf("пароль не сохранён: %v", hash.error()));
    auth.password_hash = std::move(*hash);
    done = "пароль сохранён, вход в веб-интерфейс включён";
  } else if (flags.clear_password) {
    auth.password_hash.clear();
    done = "пароль удалён, вход в веб-интерфейс выключен";
  } else if (flags.add_token) {
    const std::string& name = *flags.add_token;
    if (!valid_token_name(name)) {
      return failed(textf("неверное имя токена %q: нужен текст до %d байт без управляющих символов", name,
                          web::kMaxTokenNameBytes));
    }
    const auto same = std::find_if(auth.tokens.begin(), auth.tokens.end(), [&](const auto& t) { return t.name == name; });
    if (same == auth.tokens.end() && auth.tokens.size() >= web::kMaxTokens) {
      return failed(textf("токенов уже %d, больше нельзя: удалите ненужный флагом -remove-token", web::kMaxTokens));
    }
    web::NewToken token = web::new_token();
    // The same name gets a new token; the old one stops working.
    if (same != auth.tokens.end()) {
      same->hash = token.hash;
    } else {
      auth.tokens.push_back({name, token.hash});
    }
    printed = token.token;
    done = textf("токен %q создан; он показан один раз, сохраните его", name);
    if (auth.password_hash.empty()) done += " (токены действуют, только когда задан пароль: -set-password)";
  } else {
    const std::string& name = *flags.remove_token;
    const auto removed = std::erase_if(auth.tokens, [&](const auto& t) { return t.name == name; });
    if (removed == 0) return failed(textf("токен %q не найден", name));
    done = textf("токен %q удалён", name);
  }

  if (auto saved = settings.update_auth(std::move(auth)); !saved) return failed(textf("настройки: %v", saved.error()));
  if (!printed.empty()) {
    printed.push_back('\n');
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fflush(stdout);
  }
  log_line(done + "; работающий сервис увидит это после перезапуска");
  return 0;
}

int run(const std::vector<std::string_view>& args) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait below instead of killing the process in the middle of a write.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that hangs up must fail the write, not end the service.
  signal(SIGPIPE, SIG_IGN);

  Flags flags;
  switch (parse_flags(args, flags)) {
    case ParseOutcome::Bad: return 2;
    case ParseOutcome::Help: return 0;
    case ParseOutcome::Run: break;
  }
  if (flags.version) {
    set_log_style(LogStyle::Bare);
    log_line(textf("dororiruvi %s", kVersion));
    return 0;
  }
  if (flags.set_password || flags.clear_password || flags.add_token || flags.remove_token) return change_login(flags);

  // The block catalogue is filled before anything can compile a scenario.
  blocks::register_all_blocks(engine::block_types());

  set_log_style(detect_log_style());
  log_line(textf("dororiruvi %s запускается", kVersion));
  keep_large_blocks_apart();

  auto loaded = config::Settings::load(flags.config);
  if (!loaded) fatal(textf("настройки: %v", loaded.error()));
  std::shared_ptr<config::Settings> settings = std::move(*loaded);
  // The live record, not a copy: the next save from the web interface writes this address too.
  if (!flags.listen.empty()) settings->set_listen(flags.listen);
  const config::Config snapshot = settings->snapshot();

  const std::string data_dir = resolve_data_dir(snapshot.data_dir, flags.config);
  auto opened = store::ScenarioStore::open(data_dir);
  if (!opened) fatal(textf("хранилище сценариев: %v", opened.error()));
  std::unique_ptr<store::ScenarioStore> scenarios = std::move(*opened);
  log_line(textf("сценарии: %s (загружено %d)", data_dir, scenarios->list().size()));

  // The shared event loop carries MQTT, HTTP, live sessions and every timer.
  IoPool io(2);
  std::unique_ptr<app::App> hub = app::App::create(settings, *scenarios, data_dir, io);
  hub->start();
  // From here on the hub stops on every ordinary way out; a fatal line skips it. The loop stops
  // right after, before the hub is destroyed, so no late timer handler reaches a dead object.
  struct HubStop {
    app::App& hub;
    IoPool& io;
    ~HubStop() {
      hub.stop();
      io.stop();
    }
  } hub_stop{*hub, io};

  if (auto files = web::check_embedded_files(); !files) {
    fatal(textf("web: встроенные файлы интерфейса недоступны: %v", files.error()));
  }
  web::Server server(*hub, kVersion, io);
  // An address that is taken or malformed ends the process; the hub is not stopped first.
  if (auto listening = server.listen(snapshot.listen); !listening) fatal(textf("веб-сервер: %v", listening.error()));
  // Only once the port accepts: whoever waits for this line may connect at once.
  log_line(textf("веб-интерфейс: http://%s", web::display_address(snapshot.listen)));

  // Listening, and the scenarios were applied by start(): systemd may now count the service as
  // up. The ticker pings its watchdog only while the loops and the scenarios move; without a
  // watchdog it still keeps the scenarios' verdict for /healthz.
  service::notify_ready();
  const auto period = service::watchdog_period();
  hub->watch(period.value_or(std::chrono::seconds(10)), service::notify_alive);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  service::notify_stopping();
  log_line("останавливаюсь…");

  // Running requests get up to 5 s to finish; the hub stops after that in any case.
  server.shutdown(std::chrono::seconds(5));
  return 0;
}

}  // namespace
}  // namespace dororiruvi

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return dororiruvi::run(args);
}
