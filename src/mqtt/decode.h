#pragma once
// The MQTT 3.1.1 packet decoder: takes one packet off the front of a buffer. A pure function
// over bytes with no dependencies beyond the standard library, so the client, the tests and
// the fuzzer (built with another compiler) share exactly the same code.
//
// The decoder never trusts its input: every length is checked against what is there, fixed
// header flags must be the ones the protocol prescribes, and a packet announced larger than
// the caller's limit is refused before its body arrives, so a hostile peer can neither crash
// us nor make us buffer without bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dororiruvi::mqtt {

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// The flags the protocol fixes for every packet type but PUBLISH.
std::uint8_t required_flags(PacketType t);

// Largest packet we accept or build (fixed header included). The protocol allows 256 MiB; a
// home controller's biggest document is a few hundred KiB.
inline constexpr std::size_t kMaxPacketSize = 16u * 1024u * 1024u;

inline constexpr std::uint8_t kSubackFailure = 0x80;

struct ConnectFields {
  std::string_view client_id;
  std::string_view username;  // sent only when has_username
  std::string_view password;  // sent only when has_password
  bool has_username = false;
  bool has_password = false;
  bool clean_session = true;
  std::uint16_t keep_alive_s = 0;
};

// One decoded packet. Views point into the buffer given to decode_packet and are valid only
// as long as it is. Members that the packet type does not carry stay at their defaults.
struct Packet {
  PacketType type = PacketType::Connect;
  std::uint8_t flags = 0;  // low nibble of the first byte
  std::uint16_t packet_id = 0;

  // PUBLISH
  std::string_view topic;
  std::string_view payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;

  // CONNACK
  bool session_present = false;
  std::uint8_t return_code = 0;

  // SUBACK: one return code byte per requested filter.
  std::string_view suback_codes;

  // CONNECT (decoded so tests and fake brokers can read what the client sent).
  std::string_view protocol_name;
  std::uint8_t protocol_level = 0;
  ConnectFields connect;
  std::string_view will_topic;
  std::string_view will_message;

  // SUBSCRIBE (filter, requested QoS) and UNSUBSCRIBE (filter, 0).
  std::vector<std::pair<std::string_view, std::uint8_t>> filters;
};

enum class DecodeStatus { Complete, NeedMore, Malformed, Oversize };

struct Decoded {
  DecodeStatus status = DecodeStatus::NeedMore;
  std::size_t size = 0;  // bytes the packet takes (Complete and Oversize)
  std::string error;     // what is wrong (Malformed only)
};

// Looks at the front of `data`. Complete: `out` holds the packet and `size` its length.
// NeedMore: the packet is not all there yet; `size` is the whole packet's length once the
// fixed header is readable (so the caller can make room), else 0. Malformed: the stream
// cannot be trusted any further and the connection must be closed. Oversize: a PUBLISH
// announced longer than max_size; the stream is still sound, `size` is the packet's whole
// length and the caller may read its head with decode_publish_head and skip the rest. Any
// other packet over the limit is Malformed.
Decoded decode_packet(std::string_view data, Packet& out, std::size_t max_size = kMaxPacketSize);

// The head of a PUBLISH at the front of `data` (fixed header, topic, packet id), without its
// payload: Complete with `size` = the head's length and `out` holding type, flags, QoS,
// retain, topic and packet id; NeedMore until the head is all there; Malformed as above.
Decoded decode_publish_head(std::string_view data, Packet& out);

}  // namespace dororiruvi::mqtt
