// The one HTTP client: blocking calls and callback requests share one loop, a stop token or a
// closed client takes only its own requests off the wire, and libcurl (with OpenSSL) is not in
// the process before the first request.

#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <atomic>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "base/version.h"
#include "support/fake_http.h"
#include "support/skip.h"

namespace dororiruvi::fetch {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

bool mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// "/slow" answers after 5 s (cut short when the server stops), everything else at once.
FakeResponse answer(const FakeRequest& r) {
  if (r.path == "/slow") return FakeResponse{200, "late", "", 5s};
  return FakeResponse{200, "body of " + r.path};
}

TEST(Loading, LibcurlComesInWithTheFirstRequestOnly) {
  // A forked child, not a re-executed one: under qemu-arm without binfmt the kernel cannot run
  // the test binary again. This test comes first in the file, so nothing has loaded libcurl yet
  // unless a filter or shuffle put another test before it.
  if (mapped("libcurl")) {
    DR_SKIP_OR_FAIL("an earlier test in this process loaded libcurl: run Loading.* alone");
  }
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        FakeHttpServer server(answer);
        const Client client(5s);
        const auto http = HttpClient::create(5s);
        http->close();
        if (mapped("libcurl") || mapped("libssl")) std::_Exit(1);
        Request request;
        request.url = server.base() + "/a";
        const auto response = client.send(Context::within(5s), request);
        if (!response || response->body != "body of /a") std::_Exit(2);
        std::_Exit(mapped("libcurl") ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SharedLoop, BlockingCallsAndCallbackRequestsRunSideBySide) {
  FakeHttpServer server(answer);
  const auto http = HttpClient::create(5s);
  std::promise<Result<HttpResponse>> slow;
  HttpRequest late;
  late.url = server.base() + "/slow";
  http->start(late, [&](Result<HttpResponse> r) { slow.set_value(std::move(r)); });

  // The slow request holds neither the blocking call nor a second callback request up.
  const Client client(5s);
  Request request;
  request.url = server.base() + "/fast";
  const auto started = std::chrono::steady_clock::now();
  const auto response = client.send(Context::within(5s), request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_line, "200 OK");
  EXPECT_EQ(response->body, "body of /fast");

  std::promise<Result<HttpResponse>> quick;
  HttpRequest soon;
  soon.url = server.base() + "/soon";
  http->start(soon, [&](Result<HttpResponse> r) { quick.set_value(std::move(r)); });
  const auto got = quick.get_future().get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "body of /soon");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(slow.get_future().wait_for(0s), std::future_status::timeout);
}

TEST(SharedLoop, AStopTokenOrAClosedClientCancelsOnlyItsOwnRequests) {
  FakeHttpServer server(answer);
  const auto closed = HttpClient::create(10s);
  const auto open = HttpClient::create(10s);
  std::atomic<bool> closed_answered{false};
  HttpRequest slow;
  slow.url = server.base() + "/slow";
  closed->start(slow, [&](Result<HttpResponse>) { closed_answered = true; });
  std::promise<Result<HttpResponse>> other;
  open->start(slow, [&](Result<HttpResponse> r) { other.set_value(std::move(r)); });

  // A blocking call whose scenario stops mid-way.
  std::stop_source stop;
  std::promise<Result<Response>> blocking;
  std::jthread caller([&] {
    const Client client(10s);
    Request request;
    request.url = server.base() + "/slow";
    blocking.set_value(client.send(Context{stop.get_token(), std::nullopt}, request));
  });
  while (server.request_count() < 3) std::this_thread::sleep_for(10ms);

  const auto started = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto cancelled = blocking.get_future().get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kCancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Closed);
  closed->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // the server would answer at 5 s
  EXPECT_FALSE(closed_answered);
  closed->start(slow, [&](Result<HttpResponse>) { closed_answered = true; });  // after close: never sent

  // The other client's request is still on the wire and gets its answer.
  const auto kept = other.get_future().get();
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->body, "late");
  EXPECT_FALSE(closed_answered);
  EXPECT_EQ(server.request_count(), 3u);
}

Result<HttpResponse> request_and_wait(HttpClient& http, HttpRequest request) {
  std::promise<Result<HttpResponse>> done;
  http.start(std::move(request), [&done](Result<HttpResponse> r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

TEST(HttpClient, NamesItselfAndSaysAnEmptyBodyOfPutAndPatch) {
  FakeHttpServer server(answer);
  const auto http = HttpClient::create(5s);
  const std::string ours = std::string("dororiruvi/") + kVersion;
  const struct {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;
    std::string content_length;  // "-": none sent
  } cases[] = {
      {"GET", {}, ours, "-"},
      {"DELETE", {}, ours, "-"},
      {"POST", {}, ours, "0"},
      {"PUT", {}, ours, "0"},
      {"PATCH", {}, ours, "0"},
      {"GET", {{"User-Agent", "thermostat/2"}}, "thermostat/2", "-"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = server.base() + "/h";
    request.headers = c.headers;
    const auto got = request_and_wait(*http, request);
    ASSERT_TRUE(got) << got.error().text();
    const FakeRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    const auto header = [&](const std::string& name) {
      const auto it = seen.headers.find(name);
      return it == seen.headers.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(header("user-agent"), c.user_agent) << c.method;
    EXPECT_EQ(header("content-length"), c.content_length) << c.method;
    EXPECT_EQ(header("content-type"), "-") << c.method;
  }
}

TEST(HttpClient, AddressesWithControlCharactersAreRefusedAndSpacesEncoded) {
  FakeHttpServer server(answer);
  const auto http = HttpClient::create(5s);
  HttpRequest spaced;
  spaced.url = server.base() + "/q?v=a b";
  const auto ok = request_and_wait(*http, spaced);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(server.requests().back().target, "/q?v=a%20b");

  const std::string base = server.base() + "/q?v=";
  const struct {
    std::string url;
    std::string text;
  } bad[] = {
      {base + "a\tb", "адрес \"" + base + "a\\tb\": недопустимый символ — табуляция (\\t), позиция " +
                          std::to_string(base.size() + 2)},
      {base + "a\r\nX: 1", "адрес \"" + base + "a\\r\\nX: 1\": недопустимый символ — возврат каретки (\\r), позиция " +
                               std::to_string(base.size() + 2)},
      {base + "\n", "адрес \"" + base + "\\n\": недопустимый символ — перевод строки (\\n), позиция " +
                        std::to_string(base.size() + 1)},
      {base + std::string("a\0b", 3), "адрес \"" + base + "a\\x00b\": недопустимый символ — нулевой байт (\\0), позиция " +
                                         std::to_string(base.size() + 2)},
  };
  for (const auto& c : bad) {
    HttpRequest request;
    request.url = c.url;
    const auto got = request_and_wait(*http, request);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
  }
  EXPECT_EQ(server.request_count(), 1u);  // none of them went out, cut or whole
}

TEST(HttpClient, FailuresReadInRussianWithoutAnyPassword) {
  const std::string closed = test::closed_base();
  const std::string host = closed.substr(std::string("http://").size());
  const struct {
    std::string url;
    std::string password;
    std::string text;
  } cases[] = {
      {closed + "/x", "", "GET \"" + closed + "/x\": сервер не принимает соединение"},
      {"http://user:hunter2@" + host + "/x", "", "GET \"http://user:***@" + host + "/x\": сервер не принимает соединение"},
      {closed + "/s3cret-pass", "s3cret-pass", "GET \"" + closed + "/***\": сервер не принимает соединение"},
      {"http://user:hunter2@127.0.0.1:99999/x", "",
       "адрес \"http://user:***@127.0.0.1:99999/x\" не разобран: неверный номер порта"},
      {"example.com/x", "", "адрес \"example.com/x\" не разобран: нет схемы (нужен http:// или https://)"},
      {"h~tp://example.com/x", "", "адрес \"h~tp://example.com/x\" не разобран: неизвестная схема (нужен http:// или https://)"},
  };
  const auto http = HttpClient::create(5s);
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.user = c.password.empty() ? "" : "user";
    request.password = c.password;
    const auto got = request_and_wait(*http, request);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(HttpClient, AnAnswerAboveTheBoundKeepsItsStatusAndNoBody) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{201, std::string(HttpClient::kMaxBody + 1, 'x')}; });
  const auto http = HttpClient::create(5s);
  HttpRequest request;
  request.url = server.base() + "/big";
  const auto got = request_and_wait(*http, request);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->too_long);
  EXPECT_EQ(got->status, 201);
  EXPECT_TRUE(got->body.empty());
}

}  // namespace
}  // namespace dororiruvi::fetch
