#pragma once
// The service's topic layout under the configured prefix: the controller configuration the
// server publishes, the device values it publishes, and the command topics we publish to.
// Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace dororiruvi::mqtt {

// prefix/v1/client/configs/controllers
std::string config_topic(std::string_view prefix);
// prefix/v1/server/devices/#
std::string devices_wildcard(std::string_view prefix);
// prefix/v1/client/devices/DEVICE/PROPERTY
std::string device_command(std::string_view prefix, std::string_view device, std::string_view property);

// Views into the topic that was parsed; they live as long as it does.
struct DeviceTopic {
  std::string_view device;
  std::string_view property;  // may itself contain "/"
  bool operator==(const DeviceTopic&) const = default;
};

// Takes a device-value topic apart by counting levels from the start: the fourth level must be
// "devices", the fifth is the device id and everything after it the property. Because levels
// are counted, a prefix of several levels never yields a device. Nullopt for anything else.
std::optional<DeviceTopic> parse_device(std::string_view topic);

// Whether a subscription filter is one a broker accepts: not empty, at most 65535 bytes of
// UTF-8 without U+0000, "+" only as a whole level and "#" only as the whole last level. A
// broker answers a bad filter by dropping the connection, and the link would send it again on
// every reconnection, so bad filters are refused before they are sent.
bool valid_filter(std::string_view filter);

// Whether a text holds a "+" or "#" wildcard anywhere. Inline, so the packet decoder keeps
// building on its own. Two scans for one character each: find_first_of with a set calls memchr
// once per character of the text, and this runs for every message in and every command out.
inline bool has_wildcard(std::string_view text) {
  return text.find('+') != std::string_view::npos || text.find('#') != std::string_view::npos;
}

// Whether a topic name can be published to: the same rules, and no wildcards at all.
bool valid_topic_name(std::string_view topic);

// Whether a topic name matches a subscription filter with "+" and "#" wildcards. Topics
// starting with "$" are not matched by filters starting with a wildcard.
bool topic_matches(std::string_view filter, std::string_view topic);

}  // namespace dororiruvi::mqtt
