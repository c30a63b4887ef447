/*
 * Builds outgoing MQTT packets as bytes at the end of a caller's string. The encoders that can
 * fail work in two stages: they check their input and add up the body length, then write the fixed
 * header and the body. Nothing is written before the last check has passed, so a refused packet
 * leaves those already queued in the same string intact. The computed length and the bytes written
 * must agree exactly, or the receiver would misread everything that follows.
 */
#include "mqtt/packet.h"

#include <cstring>

#include "base/text.h"
#include "mqtt/topics.h"

namespace dororiruvi::mqtt {
namespace {

// The largest length the two-byte prefix written by put_str can express.
constexpr std::size_t kMaxString = 65535;

// High byte first, as MQTT requires. Bits above the low 16 are dropped, so string lengths must
// pass check_string beforehand.
void put_u16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_str(std::string& out, std::string_view s) {
  put_u16(out, s.size());
  out.append(s);
}

void put_header(std::string& out, std::uint8_t first, std::size_t remaining) {
  out.push_back(static_cast<char>(first));
  // Seven bits per byte, lowest group first, with 0x80 meaning more follow: 200 becomes 0xC8 0x01.
  // The test comes last so that a length of 0 still writes its one byte.
  do {
    auto digit = static_cast<std::uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (remaining > 0);
}

// Must mirror the loop in put_header: one type byte plus one length byte up to 127, two from 128,
// three from 16384.
std::size_t header_size(std::size_t remaining) {
  std::size_t n = 2;
  while (remaining >= 128) {
    remaining /= 128;
    ++n;
  }
  return n;
}

Result<void> check_total(std::size_t remaining) {
  if (header_size(remaining) + remaining > kMaxPacketSize) {
    return fail(textf("пакет MQTT длиннее %d байт", kMaxPacketSize), ErrorKind::Invalid);
  }
  return {};
}

Result<void> check_string(std::string_view s) {
  if (s.size() > kMaxString) {
    return fail(textf("строка MQTT длиннее %d байт", kMaxString), ErrorKind::Invalid);
  }
  return {};
}

// The type fills the upper four bits, so flags must stay below 16: type 3 with flags 0x2 gives
// 0x32.
std::uint8_t first_byte(PacketType t, std::uint8_t flags) {
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(t) << 4) | flags);
}


}  // namespace

Result<void> encode_connect(std::string& out, const ConnectFields& f) {
  DR_TRY_VOID(check_string(f.client_id));
  DR_TRY_VOID(check_string(f.username));
  DR_TRY_VOID(check_string(f.password));
  bool user = f.has_username;
  bool pass = f.has_password && user;  // 3.1.1 forbids a password without a user name
  // The 10 covers "MQTT" with its prefix (6), the level, the flags and the keep-alive (2); the 2
  // is the client id's prefix. Id "abc" alone gives 15.
  std::size_t remaining = 10 + 2 + f.client_id.size();
  if (user) remaining += 2 + f.username.size();
  if (pass) remaining += 2 + f.password.size();
  DR_TRY_VOID(check_total(remaining));
  std::uint8_t cf = 0;
  if (f.clean_session) cf |= 0x02;
  if (pass) cf |= 0x40;
  if (user) cf |= 0x80;
  put_header(out, first_byte(PacketType::Connect, 0), remaining);
  put_str(out, "MQTT");
  out.push_back(4);  // protocol level of 3.1.1
  out.push_back(static_cast<char>(cf));
  put_u16(out, f.keep_alive_s);
  put_str(out, f.client_id);
  if (user) put_str(out, f.username);
  if (pass) put_str(out, f.password);
  return {};
}

void encode_connack(std::string& out, bool session_present, std::uint8_t return_code) {
  put_header(out, first_byte(PacketType::Connack, 0), 2);
  out.push_back(session_present ? 1 : 0);
  out.push_back(static_cast<char>(return_code));
}

Result<void> encode_publish(std::string& out, std::string_view topic, std::string_view payload,
                            std::uint8_t qos, bool retain, std::uint16_t packet_id, bool dup) {
  if (qos > 2) return fail(textf("недопустимый QoS %d", qos), ErrorKind::Invalid);
  if (topic.empty()) return fail("пустой топик публикации", ErrorKind::Invalid);
  DR_TRY_VOID(check_string(topic));
  // The broker drops the whole connection over a bad topic name; refuse just this message.
  if (!valid_topic_name(topic)) {
    return fail(textf("недопустимый топик публикации %q", topic), ErrorKind::Invalid);
  }
  // QoS 0 carries no packet id. Topic "a/b" with payload "on" at QoS 1 gives 2 + 3 + 2 + 2 = 9.
  std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  DR_TRY_VOID(check_total(remaining));
  // QoS sits in bits 1 and 2, so QoS 1 with retain gives 0x3, and 0xB when it is also a repeat.
  std::uint8_t flags = static_cast<std::uint8_t>(qos << 1);
  if (retain) flags |= 0x1;
  if (dup && qos > 0) flags |= 0x8;
  out.reserve(out.size() + header_size(remaining) + remaining);
  put_header(out, first_byte(PacketType::Publish, flags), remaining);
  put_str(out, topic);
  if (qos > 0) put_u16(out, packet_id);
  out.append(payload);
  return {};
}

void encode_ack(std::string& out, PacketType type, std::uint16_t packet_id) {
  // PUBREL needs 0x2 in the flag bits while the other acknowledgements need 0, hence the lookup by
  // type.
  put_header(out, first_byte(type, required_flags(type)), 2);
  put_u16(out, packet_id);
}

Result<void> encode_subscribe(std::string& out, std::uint16_t packet_id,
                              const std::vector<std::pair<std::string_view, std::uint8_t>>& filters) {
  std::size_t remaining = 2;
  for (const auto& [f, q] : filters) {
    DR_TRY_VOID(check_string(f));
    if (!valid_filter(f)) return fail(textf("недопустимый фильтр подписки %q", f), ErrorKind::Invalid);
    if (q > 2) return fail(textf("недопустимый QoS %d", q), ErrorKind::Invalid);
    // Length prefix, text and one QoS byte: a single "a/#" brings the total to 8.
    remaining += 2 + f.size() + 1;
  }
  DR_TRY_VOID(check_total(remaining));
  // MQTT fixes these flag bits at 0x2 for SUBSCRIBE; a broker must drop the connection on any
  // other value.
  put_header(out, first_byte(PacketType::Subscribe, 0x2), remaining);
  put_u16(out, packet_id);
  for (const auto& [f, q] : filters) {
    put_str(out, f);
    out.push_back(static_cast<char>(q));
  }
  return {};
}

void encode_suback(std::string& out, std::uint16_t packet_id, std::string_view codes) {
  put_header(out, first_byte(PacketType::Suback, 0), 2 + codes.size());
  put_u16(out, packet_id);
  out.append(codes);
}

Result<void> encode_unsubscribe(std::string& out, std::uint16_t packet_id,
                                const std::vector<std::string_view>& filters) {
  std::size_t remaining = 2;
  for (std::string_view f : filters) {
    DR_TRY_VOID(check_string(f));
    if (f.empty()) return fail("пустой фильтр подписки", ErrorKind::Invalid);
    // No QoS byte here, so "a/#" adds 5 where SUBSCRIBE adds 6.
    remaining += 2 + f.size();
  }
  DR_TRY_VOID(check_total(remaining));
  put_header(out, first_byte(PacketType::Unsubscribe, 0x2), remaining);
  put_u16(out, packet_id);
  for (std::string_view f : filters) put_str(out, f);
  return {};
}

void encode_empty(std::string& out, PacketType type) {
  put_header(out, first_byte(type, 0), 0);
}

}  // namespace dororiruvi::mqtt
