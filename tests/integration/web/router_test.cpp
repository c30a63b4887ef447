// The router, the origin rule of the live channel, the names the server answers to and the
// editor's files compiled into the program, without a hub.

#include <gtest/gtest.h>

#include <string>

#include "web/assets.h"
#include "web/gzip.h"
#include "web/host_check.h"
#include "web/router.h"

namespace dororiruvi::web {
namespace {

// Puts the name into the body, so that a test can tell which route's handler ran.
Response named(std::string name) {
  Response r;
  r.body = std::move(name);
  return r;
}

// The routes of the service, answering with their own pattern.
Router service_like_router() {
  Router router;
  const auto add = [&router](const char* method, const char* pattern) {
    // The handler keeps its own copy of the text, for example "GET /api/bootstrap", and so stays
    // valid when the router is returned by value.
    router.add(method, pattern, [p = std::string(method) + " " + pattern](const Request&) { return named(p); });
  };
  add("GET", "/api/bootstrap");
  add("GET", "/api/scenarios");
  add("POST", "/api/scenarios");
  add("GET", "/api/scenarios/{id}");
  add("DELETE", "/api/scenarios/{id}");
  add("POST", "/api/scenarios/{id}/trigger");
  add("GET", "/api/scenarios/{id}/history");
  add("GET", "/api/scenarios/{id}/history/{stamp}");
  // Takes the whole rest of the path, even an empty one, so a GET that no API pattern fits ends
  // here and is never a 405.
  add("GET", "/{path...}");
  return router;
}

TEST(Router, MostSpecificPatternWins) {
  const Router router = service_like_router();
  // With a route found, allow is empty; without one it lists the methods that other patterns would
  // take on that path, sorted, with HEAD added wherever GET is. PUT /api/scenarios/abc fits the
  // GET and DELETE patterns of {id}, which gives "DELETE, GET, HEAD". GET /api/scenarios/history
  // has three segments, too few for the history pattern, so "history" is taken as an id.
  const struct {
    const char* method;
    const char* path;
    const char* route;  // empty: no route
    const char* allow;
  } cases[] = {
      {"GET", "/api/bootstrap", "GET /api/bootstrap", ""},
      {"HEAD", "/api/bootstrap", "GET /api/bootstrap", ""},
      {"GET", "/api/scenarios/history", "GET /api/scenarios/{id}", ""},
      {"GET", "/api/scenarios/abc/history", "GET /api/scenarios/{id}/history", ""},
      {"GET", "/api/scenarios/abc/history/123", "GET /api/scenarios/{id}/history/{stamp}", ""},
      {"DELETE", "/api/scenarios/abc", "DELETE /api/scenarios/{id}", ""},
      {"POST", "/api/scenarios", "POST /api/scenarios", ""},
      // Paths no API pattern takes fall to the files.
      {"GET", "/", "GET /{path...}", ""},
      {"GET", "/js/app.js", "GET /{path...}", ""},
      {"GET", "/api/scenarios/", "GET /{path...}", ""},
      {"GET", "/api/scenarios/abc/trigger", "GET /{path...}", ""},
      // Only other methods match: 405 material.
      {"DELETE", "/api/bootstrap", "", "GET, HEAD"},
      {"PUT", "/api/scenarios/abc", "", "DELETE, GET, HEAD"},
      {"POST", "/nothing", "", "GET, HEAD"},
      {"GET", "/api/scenarios/abc/trigger/x", "GET /{path...}", ""},
  };
  for (const auto& c : cases) {
    const auto match = router.match(c.method, c.path);
    const std::string got = match.route ? match.route->handler(Request{}).body : "";
    EXPECT_EQ(got, c.route) << c.method << " " << c.path;
    EXPECT_EQ(match.allow, c.allow) << c.method << " " << c.path;
  }
}

TEST(Router, WildcardsAreDecodedSegments) {
  const Router router = service_like_router();
  // The path is split before it is decoded: a%2Fb%20c stays one segment and becomes "a/b c".
  // Decoding first would add a segment, and the five-segment history pattern would no longer fit.
  auto match = router.match("GET", "/api/scenarios/a%2Fb%20c/history/17");
  ASSERT_NE(match.route, nullptr);
  EXPECT_EQ(match.params["id"], "a/b c");
  EXPECT_EQ(match.params["stamp"], "17");
  match = router.match("GET", "/js/app.js");
  // The rest of the path comes without its leading slash, in the form find_embedded takes.
  EXPECT_EQ(match.params["path"], "js/app.js");
}

TEST(Router, NoPatternAtAll) {
  Router router;
  router.add("GET", "/api/bootstrap", [](const Request&) { return named("x"); });
  // A null route with an empty allow means that no method fits the path, unlike the 405 cases of
  // MostSpecificPatternWins.
  const auto match = router.match("GET", "/elsewhere");
  EXPECT_EQ(match.route, nullptr);
  EXPECT_EQ(match.allow, "");
}

TEST(SameOrigin, HostWithPortIgnoringCase) {
  const struct {
    const char* origin;
    const char* host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:8099", true},
      {"http://127.0.0.1:8099", "127.0.0.1:8099", true},
      {"http://LocalHost:8099", "localhost:8099", true},
      {"https://user@localhost:8099/page?x#y", "localhost:8099", true},
      {"http://localhost:8099", "localhost:9000", false},
      {"http://localhost", "localhost:8099", false},
      {"http://evil.example:8099", "localhost:8099", false},
      {"null", "localhost:8099", false},
      {"localhost:8099", "localhost:8099", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.origin, c.host), c.ok) << c.origin << " vs " << c.host;
}

TEST(HostCheck, OwnNamesAddressesAndListedNamesOnly) {
  // The listed dom.example. has a trailing dot and still matches Dom.Example, so a dot at the end
  // and letter case do not count on either side.
  const HostNames names{"myhost", {"hub.home.arpa", "dom.example."}};
  const struct {
    const char* host;
    bool ok;
  } cases[] = {
      // Addresses, with or without a port.
      {"192.168.1.5", true},
      {"192.168.1.5:8099", true},
      {"127.0.0.1:1", true},
      {"[::1]:8099", true},
      {"[fe80::1%25eth0]", false},
      {"[::1]", true},
      {"[::1]x", false},
      {"::1", false},
      {"999.1.1.1", false},
      // Names that only this machine or the home network can mean.
      {"localhost", true},
      {"LOCALHOST:8099", true},
      {"localhost.", true},
      {"myhost", true},
      {"myhost.local:8099", true},
      {"MyHost.Local.", true},
      {"hub", true},
      {"hub.home.arpa:8099", true},
      {"Dom.Example", true},
      // Anything an outside page could point at this machine.
      {"evil.example:8099", false},
      {"evil.example", false},
      {"otherhost.local", false},
      {"myhost.local.evil.example", false},
      {"sub.hub.home.arpa", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"", false},
      {":8099", false},
      {"localhost:", false},
      {"localhost:80x", false},
      {"local host", false},
      {"a..b", false},
  };
  // Listed names match as a whole and not as a suffix, so hub.home.arpa does not admit
  // sub.hub.home.arpa. A colon must be followed by a port of digits, and an IPv6 address must
  // stand in brackets.
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, names), c.ok) << c.host;

  // The own name may be a full name: its first label is what .local announces.
  const HostNames full{"box.lan", {}};
  EXPECT_TRUE(host_allowed("box.lan", full));
  EXPECT_TRUE(host_allowed("box.local", full));
  EXPECT_TRUE(host_allowed("box.lan.local", full));
  EXPECT_FALSE(host_allowed("other.lan", full));
  // Without a host name, only the fixed rules hold.
  EXPECT_FALSE(host_allowed(".local", HostNames{}));
  EXPECT_TRUE(host_allowed("localhost", HostNames{}));
}

TEST(EmbeddedFiles, ServedFromTheRootWithoutCaching) {
  ASSERT_TRUE(check_embedded_files());
  // Dot segments and escapes are resolved before the lookup: /js/../js/./api.js finds js/api.js,
  // and %6A is the letter j. A directory such as /js/ has no listing and gives 404.
  const struct {
    const char* path;
    int status;
    const char* type;
    const char* file;  // expected content, from the table
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "index.html"},
      {"/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"/js/app.js", 200, "text/javascript; charset=utf-8", "js/app.js"},
      {"/js/../js/./api.js", 200, "text/javascript; charset=utf-8", "js/api.js"},
      {"/%6As/graph.js", 200, "text/javascript; charset=utf-8", "js/graph.js"},
      {"/../../etc/passwd", 404, "application/json; charset=utf-8", nullptr},
      {"/nothing-here", 404, "application/json; charset=utf-8", nullptr},
      {"/js/", 404, "application/json; charset=utf-8", nullptr},
      {"/js", 404, "application/json; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    const Response r = serve_embedded(req);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    bool no_cache = false;
    for (const auto& [name, value] : r.headers) no_cache = no_cache || (name == "Cache-Control" && value == "no-cache");
    EXPECT_TRUE(no_cache) << c.path;
    if (c.file != nullptr) {
      const EmbeddedFile* f = find_embedded(c.file);
      ASSERT_NE(f, nullptr) << c.file;
      EXPECT_EQ(r.body, f->data) << c.path;
      EXPECT_FALSE(r.body.empty()) << c.path;
    }
  }
}

TEST(Gzip, AcceptEncodingWeights) {
  // Only zero or not matters in a weight: q=0.5 accepts, q=0 and q=0.0 refuse, and a weight that
  // cannot be read refuses as well. A coding must match as a whole word, so gzipped is not gzip.
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"br", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip ; q=0.0", false},
      {"gzip;q=nonsense", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // a listed coding takes precedence over "*"
      {"br;q=1, *;q=0.1", true},
      {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.gzip) << c.header;
}

TEST(Gzip, WhatIsWorthIt) {
  // The size limit is 1024 bytes, included: 1024 passes and 1023 does not. PNG and WOFF2 are
  // compressed formats already, so even 100000 bytes of them are not worth it.
  EXPECT_TRUE(worth_compressing("application/json; charset=utf-8", 4096));
  EXPECT_TRUE(worth_compressing("text/javascript; charset=utf-8", 1024));
  EXPECT_TRUE(worth_compressing("image/svg+xml", 2000));
  EXPECT_FALSE(worth_compressing("application/json; charset=utf-8", 1023));
  EXPECT_FALSE(worth_compressing("image/png", 100000));
  EXPECT_FALSE(worth_compressing("font/woff2", 100000));
}

TEST(Gzip, RoundTripAndDamage) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{\"deviceId\":\"relay_" + std::to_string(i) + "\",\"State\":\"true\"},";
  for (int level : {kFastLevel, kBestLevel}) {
    const std::string coded = gzip(text, level);
    // Fatal, because the next checks index into coded. A gzip member has at least a 10-byte header
    // and an 8-byte trailer.
    ASSERT_GE(coded.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(coded[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(coded[1]), 0x8b);
    EXPECT_LT(coded.size() * 5, text.size()) << level;
    // The limit is the exact size of the text, which must still pass; one byte less must fail.
    const auto back = gunzip(coded, text.size());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, text);
    EXPECT_FALSE(gunzip(coded, text.size() - 1)) << "over the limit";
    EXPECT_FALSE(gunzip(coded.substr(0, coded.size() / 2), text.size())) << "cut short";
  }
  EXPECT_EQ(*gunzip(gzip("", kFastLevel), 0), "");
  EXPECT_FALSE(gunzip("not gzip at all", 1000));
}

TEST(EmbeddedFiles, TextFilesComeCodedOnce) {
  Request req;
  req.method = "GET";
  req.path = "/js/app.js";
  const Response first = serve_embedded(req);
  ASSERT_NE(first.gzipped, nullptr);
  const auto plain = gunzip(*first.gzipped, 16 * 1024 * 1024);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, first.body);
  // Pointers are compared, not contents: the same pointer means the coded copy was kept from the
  // first request.
  EXPECT_EQ(serve_embedded(req).gzipped, first.gzipped) << "coded anew for a second request";
}

}  // namespace
}  // namespace dororiruvi::web
