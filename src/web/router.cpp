/*
 * Matches a request's method and path against registered patterns and builds the JSON replies that
 * handlers return. Patterns are cut into typed segments once, at registration; a request path is
 * split and percent-decoded on each lookup, then compared segment by segment. Among the entries
 * that fit, the most specific one wins, and only then are its parameters collected. When no entry
 * fits the method, the result carries the methods the path does accept. Separate helpers decide
 * whether a data-changing request came from another site.
 */
#include "web/router.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace dororiruvi::web {

// A missing parameter and one with an empty value both come back as an empty view. The view points
// into params, so it must not outlive the request.
std::string_view Request::param(std::string_view name) const {
  const auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

Response json_response(int status, const Json& value) {
  Response r;
  r.status = status;
  r.content_type = std::string(kJsonType);
  r.body = json_reply(value);
  return r;
}

Response error_response(int status, std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  return json_response(status, body);
}

Response ok_response() {
  Json body = Json::object();
  body["ok"] = true;
  return json_response(200, body);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Malformed escapes are copied through unchanged, and '+' stays '+'. For "%41" the digits give 4 *
// 16 + 1 = 65, which is 'A'.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits before decoding, so "%2F" becomes a slash inside one segment and not a separator. The
// result is never empty: "/" gives one empty segment, and "/a/" gives "a" and "".
std::vector<std::string> split_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool same_origin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  // The authority of a URL: after "scheme://" (or a bare "//"), up to the path, query or
  // fragment, without "user@". Anything else has no host and never matches.
  std::string_view rest = origin;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = rest.substr(0, colon);
    bool valid = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    for (char c : scheme) {
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '-' || c == '.');
    }
    if (valid) rest.remove_prefix(colon + 1);
  }
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty() || rest.size() != host.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(rest[i]) != lower(host[i])) return false;
  }
  return true;
}

bool cross_site_write(std::string_view method, std::string_view origin, std::string_view host,
                      std::string_view fetch_site) {
  if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") return false;
  // An origin of "null" has no "//" part, so a write carrying it is refused here. With no origin
  // at all, the decision falls to fetch_site.
  if (!same_origin(origin, host)) return true;
  constexpr std::string_view kCrossSite = "cross-site";
  if (fetch_site.size() != kCrossSite.size()) return false;
  for (std::size_t i = 0; i < fetch_site.size(); ++i) {
    const char c = fetch_site[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != kCrossSite[i]) return false;
  }
  return true;
}

std::string_view cross_site_text() { return "запрос с чужого сайта отклонён: изменять данные можно только со страницы самого сервиса"; }

void Router::add(std::string method, std::string_view pattern, Handler handler, Runs runs) {
  auto entry = std::make_unique<Entry>();
  entry->route = Route{std::move(method), std::string(pattern), std::move(handler), runs};
  std::string_view rest = pattern;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    Segment seg{Segment::Kind::Literal, std::string(part)};
    // "{id}" takes exactly one non-empty segment and "{path...}" takes the remainder; the name
    // without braces or dots becomes the parameter key.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      seg.kind = Segment::Kind::One;
      if (name.ends_with("...")) {
        name.remove_suffix(3);
        seg.kind = Segment::Kind::Rest;
      }
      seg.text = std::string(name);
    }
    entry->segments.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  entries_.push_back(std::move(entry));
}

bool Router::matches(const Entry& entry, const std::vector<std::string>& segments,
                     std::map<std::string, std::string, std::less<>>* params) {
  const auto& pattern = entry.segments;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const Segment& seg = pattern[i];
    // Tested before the length check, so the remainder may be empty: "/files/{path...}" matches
    // "/files" with path "", and "/files/a/b" with path "a/b". Pattern segments after this one are
    // not looked at.
    if (seg.kind == Segment::Kind::Rest) {
      if (params) {
        std::string value;
        for (std::size_t k = i; k < segments.size(); ++k) {
          if (k > i) value.push_back('/');
          value += segments[k];
        }
        (*params)[seg.text] = std::move(value);
      }
      return true;
    }
    if (i >= segments.size()) return false;
    if (seg.kind == Segment::Kind::Literal) {
      if (segments[i] != seg.text) return false;
    } else {
      if (segments[i].empty()) return false;
      if (params) (*params)[seg.text] = segments[i];
    }
  }
  return pattern.size() == segments.size();
}

// The first position where the kinds differ decides, so an earlier literal outweighs anything
// later; if none differ, the longer pattern wins.
bool Router::more_specific(const Entry& a, const Entry& b) {
  const std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ka = a.segments[i].kind;
    const auto kb = b.segments[i].kind;
    // The enumerators run from most to least specific.
    if (ka != kb) return ka < kb;
  }
  return a.segments.size() > b.segments.size();
}

// Reaches only the routes registered so far, so call it after the last add. The callback sees the
// current handler and can capture it; a second call wraps the wrapper.
void Router::wrap_handlers(const std::function<Handler(const Route& route)>& wrap) {
  for (auto& entry : entries_) {
    if (entry->route.handler) entry->route.handler = wrap(entry->route);
  }
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  const std::vector<std::string> segments = split_path(path);
  const Entry* best = nullptr;
  std::set<std::string> allowed;
  for (const auto& entry : entries_) {
    if (!matches(*entry, segments, nullptr)) continue;
    const std::string& m = entry->route.method;
    allowed.insert(m);
    // GET routes also answer HEAD, so both are listed as allowed.
    if (m == "GET") allowed.insert("HEAD");
    const bool fits = m == method || (method == "HEAD" && m == "GET");
    // The comparison is strict, so between equally specific entries the one added first stays.
    if (fits && (best == nullptr || more_specific(*entry, *best))) best = entry.get();
  }
  Match result;
  if (best != nullptr) {
    // Points into an entry held by the router, so the router must outlive the match.
    result.route = &best->route;
    matches(*best, segments, &result.params);
    return result;
  }
  // The set is sorted and free of duplicates: GET and POST routes give "GET, HEAD, POST". An empty
  // allow with no route means that no pattern matched the path.
  for (const auto& m : allowed) {
    if (!result.allow.empty()) result.allow += ", ";
    result.allow += m;
  }
  return result;
}

}  // namespace dororiruvi::web
