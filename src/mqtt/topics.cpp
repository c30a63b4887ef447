/*
 * Builds and parses the service's topics and applies the MQTT rules for filters and names. The
 * builders just join text and check nothing. The validators share valid_text() for the limits on
 * any MQTT string, then treat wildcards differently: a filter is checked level by level, a publish
 * name may hold none. topic_matches() walks filter and topic side by side, one level at a time.
 */
#include "mqtt/topics.h"

#include "base/text.h"

namespace dororiruvi::mqtt {

std::string config_topic(std::string_view prefix) {
  std::string t(prefix);
  t += "/v1/client/configs/controllers";
  return t;
}

std::string devices_wildcard(std::string_view prefix) {
  std::string t(prefix);
  t += "/v1/server/devices/#";
  return t;
}

std::string device_command(std::string_view prefix, std::string_view device, std::string_view property) {
  std::string t;
  // The 20 covers the 19 characters of the fixed middle part, so the appends need no second
  // allocation.
  t.reserve(prefix.size() + 20 + device.size() + 1 + property.size());
  t.append(prefix).append("/v1/client/devices/").append(device).append("/").append(property);
  return t;
}

std::optional<DeviceTopic> parse_device(std::string_view topic) {
  // Positions of the first five separators; the property is what follows the fifth.
  std::size_t cut[5];
  // For "home/v1/server/devices/lamp/state/on" the fifth separator follows "lamp", giving device
  // "lamp" and property "state/on". Of the first four levels just the fourth is compared.
  std::size_t pos = 0;
  for (std::size_t& c : cut) {
    c = topic.find('/', pos);
    if (c == std::string_view::npos) return std::nullopt;
    pos = c + 1;
  }
  if (topic.substr(cut[2] + 1, cut[3] - cut[2] - 1) != "devices") return std::nullopt;
  std::string_view device = topic.substr(cut[3] + 1, cut[4] - cut[3] - 1);
  std::string_view property = topic.substr(cut[4] + 1);
  if (device.empty() || property.empty()) return std::nullopt;
  return DeviceTopic{device, property};
}

namespace {

// MQTT sends a string behind a two-byte length, hence the limit of 65535 bytes.
bool valid_text(std::string_view s) {
  return !s.empty() && s.size() <= 65535 && s.find('\0') == std::string_view::npos && is_valid_utf8(s);
}

}  // namespace

bool valid_filter(std::string_view filter) {
  if (!valid_text(filter)) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = filter.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view level = filter.substr(start, last ? std::string_view::npos : end - start);
    // "a/+/b" passes; "a+/b" fails on the level's size, and "a/#/b" because "#" is not last. Empty
    // levels, as in "a//b", are allowed.
    if (has_wildcard(level)) {
      if (level.size() != 1) return false;
      if (level == "#" && !last) return false;
    }
    if (last) return true;
    start = end + 1;
  }
}

bool valid_topic_name(std::string_view topic) { return valid_text(topic) && !has_wildcard(topic); }

bool topic_matches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  std::size_t f = 0;
  std::size_t t = 0;
  while (true) {
    std::size_t f_end = filter.find('/', f);
    std::string_view level = filter.substr(f, f_end == std::string_view::npos ? std::string_view::npos : f_end - f);
    if (level == "#") return true;  // also matches the parent level itself ("a/#" matches "a")
    if (t > topic.size()) return false;
    std::size_t t_end = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, t_end == std::string_view::npos ? std::string_view::npos : t_end - t);
    if (level != "+" && level != tlevel) return false;
    bool f_last = f_end == std::string_view::npos;
    bool t_last = t_end == std::string_view::npos;
    // Reached once the current levels agree. "a/b" against "a/b/c" fails because the filter ends
    // first; "a/+" against "a" fails because the filter's remainder is "+", not "#".
    if (f_last || t_last) {
      if (f_last && t_last) return true;
      // "a/#" against "a": the filter goes on with exactly "#".
      return t_last && !f_last && filter.substr(f_end + 1) == "#";
    }
    f = f_end + 1;
    t = t_end + 1;
  }
}

}  // namespace dororiruvi::mqtt
