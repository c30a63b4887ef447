#pragma once
// The request router of the web server and the plain request and reply records it works on,
// kept free of the network library so that routing and handlers read (and test) as ordinary
// functions. The network layer (server.cpp) turns wire messages into Request and Response.
//
// Thread rule: a Router is filled once before the server starts and only read afterwards, so
// any number of threads may match against it without a lock.

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace dororiruvi::web {

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // the part before "?", still percent-encoded
  std::string query;   // the part after "?"
  std::string host;    // the Host header
  std::string origin;  // the Origin header, empty when absent
  std::string cookie;         // the Cookie header, empty when absent
  std::string authorization;  // the Authorization header, empty when absent
  std::string client;         // the peer's address, without its port
  std::string if_match;       // the If-Match header, empty when absent
  std::string accept_encoding;  // the Accept-Encoding header, empty when absent
  std::string body;
  // Values of the pattern's {name} segments, percent-decoded.
  std::map<std::string, std::string, std::less<>> params;
  // Requested when the client goes away while a work-pool handler runs: a handler that waits
  // on the network should give up, since nobody will read its answer. Never requested for
  // handlers on the io threads.
  std::stop_token cancel;

  std::string_view param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
  // The body already gzip-coded (the editor's files, coded once), for a client that takes it;
  // when null, the network layer codes a body that is worth it itself.
  std::shared_ptr<const std::string> gzipped;
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// A JSON reply: the value written as one line with its line feed.
Response json_response(int status, const Json& value);
// {"error": text} with the given status.
Response error_response(int status, std::string_view text);
// {"ok": true}.
Response ok_response();

// Where a route's handler runs: on the io threads (quick reads of memory) or on the work pool
// (anything that writes files, waits for the broker or for scenarios to stop).
enum class Runs { Inline, Blocking, Upgrade };

using Handler = std::function<Response(const Request&)>;

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;  // empty for Runs::Upgrade: the network layer takes the connection over
  Runs runs = Runs::Inline;
};

class Router {
 public:
  // pattern: "/api/scenarios/{id}/history"; "{name}" takes one whole non-empty segment, a last
  // "{name...}" takes the rest of the path (possibly empty). A GET route also answers HEAD.
  void add(std::string method, std::string_view pattern, Handler handler, Runs runs = Runs::Inline);

  struct Match {
    const Route* route = nullptr;  // null: see allow
    std::map<std::string, std::string, std::less<>> params;
    // When route is null: the methods that would match the path ("GET, HEAD, POST"); empty
    // when no route matches the path at all.
    std::string allow;
  };

  // Replaces the handler of every route added so far (Upgrade routes have none) by the one
  // wrap makes of it, for example one that counts the answers.
  void wrap_handlers(const std::function<Handler(const Route& route)>& wrap);

  // The most specific route for the method and path: at the first segment where two matching
  // patterns differ, a literal beats "{name}", which beats "{name...}".
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum class Kind { Literal, One, Rest } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Entry {
    Route route;
    std::vector<Segment> segments;
  };
  static bool matches(const Entry& entry, const std::vector<std::string>& segments,
                      std::map<std::string, std::string, std::less<>>* params);
  static bool more_specific(const Entry& a, const Entry& b);

  std::vector<std::unique_ptr<Entry>> entries_;
};

// Splits "/a/b%20c" into its percent-decoded segments {"a", "b c"}; "/" gives {""}.
std::vector<std::string> split_path(std::string_view path);
std::string percent_decode(std::string_view text);

// The live channel's origin rule: no Origin header, or one whose host (with port) equals the
// request's Host, ignoring letter case.
bool same_origin(std::string_view origin, std::string_view host);

// A request that changes something (POST, PUT, PATCH, DELETE) sent by a page of another site:
// its Origin is present and not ours, or the browser marks it Sec-Fetch-Site: cross-site. Any
// page a person on the home network opens could otherwise wipe the scenarios or move the
// broker. Clients that send neither header (curl, scripts) are not browsers and pass.
bool cross_site_write(std::string_view method, std::string_view origin, std::string_view host,
                      std::string_view fetch_site);
// The 403 answer's text for such a request.
std::string_view cross_site_text();

}  // namespace dororiruvi::web
