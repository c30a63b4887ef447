// The real binary, started as a user would start it: flags, the settings file it creates, the
// data directory, its start-up lines, fatal ends and the stop on a signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/version.h"
#include "config/config.h"
#include "support/broker.h"

namespace dororiruvi {
namespace {

using namespace std::chrono_literals;

// Owns a fresh directory that lives as long as the object; whatever a run leaves in it goes away
// when the scope ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/dr-entry-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using test::free_port;

// Probes the loopback port with a plain TCP connect; success means a listener is there, since no
// byte is exchanged.
bool connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// execv searches no PATH and runs after the child's chdir, so a relative value is resolved against
// the directory a test names as cwd.
std::string binary() {
  const char* path = std::getenv("DORORIRUVI_BINARY");
  return path ? path : "dororiruvi";
}

// One run of the service, its standard streams captured in files of a scratch directory.
class Service {
 public:
  // Unless a test names its own address, the web interface listens on a free loopback port,
  // so runs never meet on :8099 or open a port to the network.
  // input: what the process reads on its standard input; env: "NAME=value" entries added to the
  // child's environment.
  Service(std::vector<std::string> args, const std::string& cwd, const std::string& input = {},
          std::vector<std::string> env = {}) {
    // Recognises the flag as a word of its own. The default goes in front because a case such as
    // {"-config"} must still end without its value; appended behind, "-listen" would be taken as
    // that value. The case {"-listen"} is left as it is for the same reason.
    if (std::find(args.begin(), args.end(), "-listen") == args.end()) {
      args.insert(args.begin(), {"-listen", "127.0.0.1:0"});
    }
    // The captured streams live in the scratch directory and not in cwd, which lets tests check
    // that the service left cwd empty.
    out_ = scratch_.file("stdout");
    err_ = scratch_.file("stderr");
    const std::string in = scratch_.file("stdin");
    // Written before the fork, so the child finds the whole input at once and then end of file; a
    // run without input reads end of file straight away.
    if (!write_file_atomic(in, input, 0600)) throw std::runtime_error("stdin file");
    // The child branch leaves through execv or _exit and never returns into the test. _exit also
    // skips destructors, which would otherwise delete the scratch directory the parent still uses.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(::open(in.c_str(), O_RDONLY), STDIN_FILENO);
      ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      ::dup2(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      // Status 127 marks a child that never became the service, be it for a failed chdir or a
      // failed execv; no test expects that value.
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      // putenv keeps the pointer instead of copying the text, so the strings must stay alive until
      // execv; env does, as the constructor never returns in the child.
      for (auto& e : env) ::putenv(e.data());
      const std::string program = binary();
      // The pointers borrow from program and args, both alive until execv replaces the process.
      // The casts only satisfy its signature.
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Service() {
    // An empty status_ means the child has not been reaped. Once it has been, its pid may belong
    // to another process and must not be signalled. The wait after the kill leaves no zombie and
    // ends the writes before scratch_ is removed.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the file anew on each call, so the text is what has been written so far; a file the
  // child has not yet created counts as empty.
  std::string out() const { return read_file(out_).value_or(""); }
  std::string err() const { return read_file(err_).value_or(""); }

  // Exit status, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls until status_ is set. A later call, or one after wait_for_log has already reaped the
    // child, returns the stored value at once.
    while (!status_) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        // Follows the shell's convention for death by signal: SIGKILL, number 9, gives 137. A
        // crash can therefore not pass for exit status 0, 1 or 2.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      } else if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return *status_;
  }

  // True once stderr holds text, false when the process ended first or time ran out.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit = 10s) {
    // Polls the log file every 10 ms, watching the process as well, so that a service that dies
    // early fails the test without using up the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        // This waitpid has reaped the child, so the status must be kept here; wait() and the
        // destructor rely on it.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        // One more look is needed: the process may have written the text and ended between the
        // search above and waitpid.
        return err().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Sends the signal and returns at once; tests follow it with wait() to see how the process
  // ended.
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  TempDir scratch_;
  std::string out_, err_;
  pid_t pid_ = -1;
  // Empty until the child has been reaped; from then on no code may signal or wait for pid_.
  std::optional<int> status_;
};

// A directory that can't be listed counts as not empty, so a failed listing fails the test.
bool is_empty_dir(const std::string& path) {
  auto names = list_dir(path, Entries::All);
  return names && names->empty();
}

// The lines of a process log with their "YYYY/MM/DD HH:MM:SS " prefix taken off; a line
// without a well-formed prefix is kept whole behind "?", so it never matches.
std::vector<std::string> unstamped_lines(const std::string& log) {
  // Twenty characters: 'd' stands for one digit, and the others must match as they are. The
  // digits' range is not checked, so month 99 would pass.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  std::vector<std::string> lines;
  // The step is taken at the end of the body, past the newline. A final newline thus adds no empty
  // line, while "a\n\nb" gives three lines, the middle one empty.
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    // The length test comes first because the loop below indexes the line over the whole shape.
    bool stamped = line.size() >= kShape.size();
    for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
      stamped = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    }
    // For example, "2024/01/02 03:04:05 ready" becomes "ready", while a bare "ready" becomes
    // "?ready".
    lines.push_back(stamped ? line.substr(kShape.size()) : "?" + line);
    at = end + 1;
  }
  return lines;
}

TEST(Entry, VersionPrintsOneBareLineAndCreatesNothing) {
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    // A new directory for each spelling, so a file left by one can't be blamed on the next.
    TempDir cwd;
    Service service({flag}, cwd.path());
    EXPECT_EQ(service.wait(), 0) << flag;
    // Compares the whole stream, so a time stamp or a second line would fail; the version goes to
    // standard error and stdout stays empty.
    EXPECT_EQ(service.err(), std::string("dororiruvi ") + kVersion + "\n") << flag;
    EXPECT_EQ(service.out(), "") << flag;
    EXPECT_TRUE(is_empty_dir(cwd.path())) << flag;
  }
}

TEST(Entry, BadCommandLinesShowUsageAndExitTwo) {
  // Unknown names, flags without their value, malformed dashes, values that are no boolean, and
  // two login actions in one run.
  const std::vector<std::vector<std::string>> cases = {
      {"-bogus"}, {"--colour=red"}, {"-config"}, {"-listen"}, {"---config=x"}, {"-version=maybe"}, {"-="},
      {"-add-token"}, {"-set-password=maybe"}, {"-set-password", "-add-token", "x"},
  };
  for (const auto& args : cases) {
    TempDir cwd;
    Service service(args, cwd.path());
    EXPECT_EQ(service.wait(), 2) << args[0];
    // The flag's name and its Russian description both have to appear, which shows that the usage
    // text was printed and not just an error that names the flag.
    EXPECT_NE(service.err().find("-config"), std::string::npos) << service.err();
    EXPECT_NE(service.err().find("путь к файлу настроек"), std::string::npos) << service.err();
    EXPECT_TRUE(is_empty_dir(cwd.path())) << args[0];
  }
}

// One settings file goes through a chain of runs, and each step builds on what the former ones
// left in it; the order matters.
TEST(Entry, LoginFlagsChangeTheSettingsFileAndExit) {
  TempDir cwd;
  const std::string path = cwd.file("config.yaml");
  // Loads from disk at each call, so the checks see what the finished process saved. A failed load
  // is recorded with EXPECT, since ASSERT can't return from a lambda that yields a value; defaults
  // are then returned.
  const auto loaded = [&] {
    auto settings = config::Settings::load(path);
    EXPECT_TRUE(settings.has_value());
    return settings ? (*settings)->snapshot() : config::Config{};
  };
  const auto auth = [&] { return loaded().auth; };
  {
    Service set({"-config", path, "-set-password"}, cwd.path(), "тайна 1\n");
    ASSERT_EQ(set.wait(), 0) << set.err();
    EXPECT_EQ(set.out(), "");
    EXPECT_NE(set.err().find("пароль сохранён"), std::string::npos) << set.err();
  }
  // Only the hash is kept, and the service itself never started: no data folder, the address
  // the run was given is not in the file.
  const std::string text = read_file(path).value_or("");
  EXPECT_EQ(text.find("тайна"), std::string::npos) << text;
  EXPECT_EQ(loaded().listen, ":8099");
  EXPECT_EQ(::access(cwd.file("data").c_str(), F_OK), -1);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string hash = auth().password_hash;
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;

  // End of file at once, a bare newline and a CRLF all have to count as an empty password; a kept
  // '\r' would make the last one a password of one byte.
  for (const char* input : {"", "\n", "\r\n"}) {
    Service empty({"-config", path, "-set-password"}, cwd.path(), input);
    EXPECT_EQ(empty.wait(), 1);
    EXPECT_NE(empty.err().find("пароль пуст"), std::string::npos) << empty.err();
  }
  // One byte over the limit of 1024, with no newline that could be counted in.
  Service too_long({"-config", path, "-set-password"}, cwd.path(), std::string(1025, 'x'));
  EXPECT_EQ(too_long.wait(), 1);
  EXPECT_NE(too_long.err().find("пароль длиннее 1024 байт"), std::string::npos) << too_long.err();
  // None of the four refused runs may have touched the stored hash.
  EXPECT_EQ(auth().password_hash, hash);

  Service add({"-config", path, "-add-token", "резерв"}, cwd.path());
  ASSERT_EQ(add.wait(), 0) << add.err();
  const std::string token = add.out();
  // 64 hex digits and a newline: the first character outside the hex set must be at index 64, the
  // last one. Standard output thus holds the token and nothing else, ready for a script.
  ASSERT_EQ(token.size(), 65u) << token;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  ASSERT_EQ(auth().tokens.size(), 1u);
  EXPECT_EQ(auth().tokens[0].name, "резерв");
  // The token is shown once on stdout; the file must not hold it in readable form.
  EXPECT_EQ(read_file(path).value_or("").find(token.substr(0, 64)), std::string::npos);

  Service clear({"-config", path, "-clear-password"}, cwd.path());
  EXPECT_EQ(clear.wait(), 0) << clear.err();
  // Clearing the password leaves the token in place: the two kinds of login are changed
  // independently.
  EXPECT_EQ(auth().password_hash, "");
  EXPECT_EQ(auth().tokens.size(), 1u);

  Service remove({"-config", path, "-remove-token", "резерв"}, cwd.path());
  EXPECT_EQ(remove.wait(), 0) << remove.err();
  // With the password cleared and the last token removed, the section must equal a default one,
  // with no leftovers.
  EXPECT_EQ(auth(), config::Auth{});
  Service again({"-config", path, "-remove-token", "резерв"}, cwd.path());
  EXPECT_EQ(again.wait(), 1);
  EXPECT_NE(again.err().find("токен \"резерв\" не найден"), std::string::npos) << again.err();
}

TEST(Entry, StartsOnAnEmptyDirectoryAndStopsOnASignal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    const std::string path = dir.file("config.yaml");
    // Runs in "/" so that a path wrongly resolved against the working directory would not end up
    // beside the settings file, where the checks look.
    Service service({"-config", path}, "/");
    // The wait is needed before the files are read: the settings file and the data folder are
    // expected to exist by the time this line is logged.
    ASSERT_TRUE(service.wait_for_log("сценарии: ")) << service.err();

    auto settings = config::Settings::load(path);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)->snapshot(), config::default_config());
    const std::string file = read_file(path).value_or("");
    // The comparison with the defaults would also pass for a nearly empty file, so the keys are
    // looked for in the text: a user must find them there to edit.
    for (const char* key : {"listen:", "dataDir:", "logLimit:", "dedupeMs:", "broker:", "clientId:", "username:",
                            "password:", "prefix:", "city:", "lat:", "lon:", "token:", "chats:", "forecast:"}) {
      EXPECT_NE(file.find(key), std::string::npos) << key;
    }
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    service.signal(sig);
    EXPECT_EQ(service.wait(), 0);
    const std::string log = service.err();
    // The complete log, in order, so an extra line fails too. The address appears as it was given:
    // port 0 stays 0 and is not replaced by the port the system chose.
    const std::vector<std::string> want = {std::string("dororiruvi ") + kVersion + " запускается",
                                           "сценарии: " + dir.path() + "/data (загружено 0)",
                                           "веб-интерфейс: http://127.0.0.1:0", "останавливаюсь…"};
    EXPECT_EQ(unstamped_lines(log), want) << log;
    // unstamped_lines accepts a last line without a newline, so the ending is checked here.
    EXPECT_EQ(log.back(), '\n');
  }
}

TEST(Entry, DataDirectoryIsResolvedBesideTheSettingsFile) {
  TempDir dir;
  // Not created here, parents included; the service has to make the whole path itself.
  const std::string elsewhere = dir.file("var/lib/hub");
  ASSERT_TRUE(make_dirs(dir.file("etc/hub")).has_value());
  ASSERT_TRUE(make_dirs(dir.file("work")).has_value());
  // Relative settings paths start from the working directory, a relative dataDir from the settings
  // file's folder. With the file in etc/hub, "../state/" gives etc/state, without the dots and the
  // trailing slash.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    std::string file;  // written to etc/hub/config.yaml first, unless empty
    std::string want;
  } cases[] = {
      {"absolute settings path", {"-config", dir.file("etc/hub/config.yaml")}, "/", "", dir.file("etc/hub/data")},
      {"relative settings path", {"--config=config.yaml"}, dir.file("etc/hub"), "", dir.file("etc/hub/data")},
      {"path with dots", {"-config", "../etc/hub/config.yaml"}, dir.file("work"), "", dir.file("etc/hub/data")},
      {"relative data directory", {"-config", dir.file("etc/hub/config.yaml")}, "/", "dataDir: ../state/\n",
       dir.file("etc/state")},
      {"absolute data directory", {"-config", "config.yaml"}, dir.file("etc/hub"), "dataDir: " + elsewhere + "\n",
       elsewhere},
  };
  for (const auto& c : cases) {
    // All rows share this path, so the former row's file is removed first; otherwise its dataDir
    // would carry over.
    const std::string path = dir.file("etc/hub/config.yaml");
    ::unlink(path.c_str());
    if (!c.file.empty()) {
      ASSERT_TRUE(write_file_atomic(path, c.file, 0600).has_value());
    }
    Service service(c.args, c.cwd);
    // The text runs from the label through the count, so the path has to match in full and in its
    // normalised spelling.
    EXPECT_TRUE(service.wait_for_log("сценарии: " + c.want + " (загружено 0)\n")) << c.name << "\n" << service.err();
    EXPECT_TRUE(file_exists(c.want)) << c.name;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << c.name;
  }
}

TEST(Entry, ListenFlagServesThereAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  // The saved address differs from the flag's, so the run shows which of the two wins.
  const std::string text = "listen: \":8099\"\n";
  ASSERT_TRUE(write_file_atomic(path, text, 0600).has_value());
  const int port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Service service({"-listen", address, "-config", path}, "/");
  // The trailing newline makes the port match whole: without it, port 4000 would also match a log
  // that says 40001.
  ASSERT_TRUE(service.wait_for_log("веб-интерфейс: http://" + address + "\n")) << service.err();
  EXPECT_TRUE(connects(port));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  // Compared byte for byte: even a rewrite with the same settings in another layout would fail.
  EXPECT_EQ(read_file(path).value_or(""), text);
}

TEST(Entry, CountsStoredScenarios) {
  TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("data")).has_value());
  // Stored before the start, because the count is logged while starting. The two entries carry
  // just an id and a name, so the loader must manage without the other fields.
  ASSERT_TRUE(write_file_atomic(dir.file("data/scenarios.json"),
                                R"({"version":1,"scenarios":[{"id":"a","name":"Один"},{"id":"b","name":"Два"}]})")
                  .has_value());
  Service service({"-config", dir.file("config.yaml")}, "/");
  EXPECT_TRUE(service.wait_for_log("сценарии: " + dir.path() + "/data (загружено 2)\n")) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

TEST(Entry, FatalStartErrorsExitOneAtOnce) {
  const struct {
    const char* name;
    // Null and empty text differ here: null leaves the file out, and the service starts with none.
    const char* config;     // settings file text; nothing written when null
    const char* data_file;  // written as data/scenarios.json when not null
    std::string want;       // the fatal line after the time stamp, up to the cause
  } cases[] = {
      {"settings not YAML", "mqtt: [1, 2\n", nullptr, "настройки: разбор CONFIG: строка "},
      {"key of the wrong type", "logLimit: many\n", nullptr, "настройки: разбор CONFIG: строка 1: logLimit"},
      {"broken scenario file", nullptr, "{\"version\":1,\"scenarios\":[", "хранилище сценариев: разбор сценариев: "},
      {"data directory under a file", "dataDir: config.yaml/data\n", nullptr, "хранилище сценариев: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("config.yaml");
    if (c.config) {
      ASSERT_TRUE(write_file_atomic(path, c.config, 0600).has_value());
    }
    const std::string data_file = dir.file("data/scenarios.json");
    if (c.data_file) {
      ASSERT_TRUE(make_dirs(dir.file("data")).has_value());
      ASSERT_TRUE(write_file_atomic(data_file, c.data_file).has_value());
    }
    Service service({"-config", path}, "/");
    EXPECT_EQ(service.wait(), 1) << c.name;
    std::string want = c.want;
    // The directory's name is known only once the row runs, so the table holds a placeholder of
    // six characters for the settings path.
    if (const auto at = want.find("CONFIG"); at != std::string::npos) want.replace(at, 6, path);
    const std::string log = service.err();
    // The start line, then the fatal line, and nothing after it.
    const auto lines = unstamped_lines(log);
    // Has to stop the test on a mismatch, as both elements are indexed below.
    ASSERT_EQ(lines.size(), 2u) << c.name << "\n" << log;
    EXPECT_EQ(lines[0], std::string("dororiruvi ") + kVersion + " запускается");
    // Compares the beginning alone; the rest is the detailed cause, which the table leaves open.
    EXPECT_EQ(lines[1].rfind(want, 0), 0u) << c.name << "\n" << log;
    if (c.config) {
      // A file that could not be used must be left as the user wrote it, not replaced by defaults.
      EXPECT_EQ(read_file(path).value_or(""), c.config) << c.name;
    }
    if (c.data_file) {
      EXPECT_EQ(read_file(data_file).value_or(""), c.data_file) << c.name;
    }
  }
}

TEST(Entry, ATakenAddressEndsTheProcessWithStatusOne) {
  TempDir first_dir, second_dir;
  // Both runs get the same port but separate directories, so the address is the one thing they can
  // clash over.
  const std::string address = "127.0.0.1:" + std::to_string(free_port());
  Service first({"-listen", address, "-config", first_dir.file("config.yaml")}, "/");
  // The first has to hold the port before the second starts, or it would be open which of them
  // fails.
  ASSERT_TRUE(first.wait_for_log("веб-интерфейс: http://" + address)) << first.err();
  Service second({"-listen", address, "-config", second_dir.file("config.yaml")}, "/");
  EXPECT_EQ(second.wait(), 1);
  const auto lines = unstamped_lines(second.err());
  ASSERT_FALSE(lines.empty());
  // Start-up lines may come before it, but the web server's error must be the last thing logged.
  EXPECT_EQ(lines.back().rfind("веб-сервер: ", 0), 0u) << second.err();
  first.signal(SIGTERM);
  // The clash must not have harmed the first process, which still stops normally.
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace dororiruvi

namespace dororiruvi {
namespace {

// One request with "Connection: close", answered as the status and the body.
std::pair<int, std::string> http(int port, const std::string& method, const std::string& target,
                                 const std::string& body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv to five seconds, so a silent server ends the read loop and can't hang the
  // test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Status 0 is no HTTP status, so a failed connection can't satisfy a check for 200 or 503.
    return {0, ""};
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; SIGPIPE would end the
  // whole test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return {0, ""};
  }
  std::string reply;
  char buf[4096];
  // Reads until the server closes, which the request's "Connection: close" asks for; the length in
  // the reply is not parsed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = reply.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters, with the status at index 9. A reply too short for that, or
  // without the blank line ending the headers, returns 0 and the raw text for the failure message.
  if (reply.size() < 12 || head_end == std::string::npos) return {0, reply};
  return {std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4)};
}

// The socket systemd gives a Type=notify service, bound by the test in its place.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    // Close-on-exec keeps the descriptor out of the service started later, which is to know the
    // socket by its path.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zero from addr{} still ends the
    // path.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // A failure is kept and not thrown; the test checks bound() before it starts the service.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // Every datagram that comes within the time, in order.
  std::vector<std::string> read_for(std::chrono::milliseconds span) {
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
      // Recomputed each time round, so a steady flow of datagrams can't stretch the span.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
      // Returning at zero matters for the option set below as well: a zero SO_RCVTIMEO means
      // waiting without limit.
      if (left.count() <= 0) return got;
      // Splits microseconds into the two fields: 50 ms gives 0 s and 50000 µs, 1000 ms gives 1 s
      // and 0 µs.
      timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A timeout adds nothing and leads back to the time check, which ends the loop.
      if (n > 0) got.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits (bounded) for a datagram that starts with the text.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Reads in slices of 50 ms. Datagrams in a slice are taken off the socket whether they match
      // or not, so a later read does not see them again.
      for (const auto& m : read_for(std::chrono::milliseconds(50))) {
        if (m.rfind(prefix, 0) == 0) return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Counts messages equal to the whole text, whereas wait_for compares the beginning.
long count_of(const std::vector<std::string>& messages, const std::string& text) {
  return std::count(messages.begin(), messages.end(), text);
}

// A scenario whose first block, started by hand, hands the message to a second.
constexpr char kRelayScenarios[] =
    R"({"version":1,"scenarios":[{"id":"hang","name":"Зависает","enabled":true,)"
    R"("nodes":[{"id":"a","type":"manual","x":0,"y":0},{"id":"b","type":"debug","x":200,"y":0}],)"
    R"("wires":[{"id":"w","from":{"node":"a","port":0},"to":{"node":"b","port":0}}]}]})";

// Under systemd's notify protocol: READY once it serves, watchdog pings every half interval
// while everything moves, none once a scenario's turn hangs, STOPPING on the way out. The
// scenario hangs through the test-only fault switch.
TEST(Entry, NotifiesSystemdAndStopsPingingWhenAScenarioHangs) {
  TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("data")).has_value());
  ASSERT_TRUE(write_file_atomic(dir.file("data/scenarios.json"), kRelayScenarios).has_value());
  // Bound before the service starts, so READY has somewhere to go from the first moment.
  NotifySocket notify(dir.file("notify.sock"));
  ASSERT_TRUE(notify.bound());
  const int port = free_port();
  // Half of 400 ms: a ping every 200 ms.
  Service service({"-listen", "127.0.0.1:" + std::to_string(port), "-config", dir.file("config.yaml")}, "/", "",
                  {"NOTIFY_SOCKET=" + dir.file("notify.sock"), "WATCHDOG_USEC=400000",
                   "DORORIRUVI_TEST_FAULTS=block-worker:hang"});
  ASSERT_TRUE(notify.wait_for("READY=1", 10s)) << service.err();
  // READY comes once the web server answers.
  EXPECT_EQ(http(port, "GET", "/healthz").first, 200);
  // At 200 ms a ping, about five fit in the second; asking for three leaves room for a busy
  // machine.
  EXPECT_GE(count_of(notify.read_for(1000ms), "WATCHDOG=1"), 3);

  // Starting the first block is answered with 200 although the turn then hangs, so the request
  // doesn't wait for the scenario to finish.
  ASSERT_EQ(http(port, "POST", "/api/scenarios/hang/trigger", R"({"nodeId":"a"})").first, 200);
  // Two ticks tell a hang from a long step; the pings already on their way may still come.
  notify.read_for(700ms);
  // Counted after the drain above, so a ping sent before the hang was noticed doesn't spoil the
  // zero.
  EXPECT_EQ(count_of(notify.read_for(1000ms), "WATCHDOG=1"), 0);
  // The web server must go on answering while the scenario is stuck, and name the scenario in its
  // reply.
  const auto [status, body] = http(port, "GET", "/healthz");
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find("сценарий hang не продвигается"), std::string::npos) << body;

  service.signal(SIGTERM);
  EXPECT_TRUE(notify.wait_for("STOPPING=1", 10s));
  // A hung scenario must not block the way out: the stop still ends with status 0 within wait()'s
  // limit.
  EXPECT_EQ(service.wait(), 0) << service.err();
}

// Without NOTIFY_SOCKET the same start sends nothing anywhere and logs what it always did
// (StartsOnAnEmptyDirectoryAndStopsOnASignal); /healthz answers in both states.
TEST(Entry, HealthzFailsWhileTheDataFolderCannotBeWritten) {
  TempDir dir;
  const int port = free_port();
  Service service({"-listen", "127.0.0.1:" + std::to_string(port), "-config", dir.file("config.yaml")}, "/");
  ASSERT_TRUE(service.wait_for_log("веб-интерфейс: ")) << service.err();
  auto [status, body] = http(port, "GET", "/healthz");
  EXPECT_EQ(status, 200);
  // The broker is reported, but its absence is no failure of the service.
  EXPECT_EQ(body, "{\"broker\":{\"connected\":false},\"status\":\"ok\"}\n");

  // A file where the folder was: tests run as root, for whom permissions would not stop a write.
  ASSERT_EQ(::rename(dir.file("data").c_str(), dir.file("data.away").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(dir.file("data"), "").has_value());
  // Reuses the two variables bound above for the second answer.
  std::tie(status, body) = http(port, "GET", "/healthz");
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find("\"status\":\"fail\""), std::string::npos) << body;
  // The message names the probe file, which shows that health is judged by a real write into the
  // folder.
  EXPECT_NE(body.find("папка данных недоступна для записи: запись " + dir.file("data/.health-probe")),
            std::string::npos)
      << body;

  ASSERT_EQ(::unlink(dir.file("data").c_str()), 0);
  ASSERT_EQ(::rename(dir.file("data.away").c_str(), dir.file("data").c_str()), 0);
  // The same process must report health again once the folder is back, with no restart; the
  // failure is not remembered.
  EXPECT_EQ(http(port, "GET", "/healthz").first, 200);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

}  // namespace
}  // namespace dororiruvi
