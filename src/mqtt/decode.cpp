/*
 * Takes MQTT packets off the front of a byte buffer in two stages: the fixed header is checked
 * first, then the body is read field by field according to the packet type. decode_publish_head
 * runs the same body parser over a shortened slice, to get the topic of a PUBLISH whose payload is
 * not wanted. Nothing is kept between calls, so after NeedMore the caller passes the same bytes
 * again with more behind them. Decoded strings are views into the caller's buffer, which must stay
 * in place while the packet is used.
 */
#include "mqtt/decode.h"

#include "mqtt/topics.h"

namespace dororiruvi::mqtt {
namespace {

// Reads fields front to back; any read past the end marks the reader bad and yields empty
// values, so callers check ok() once at the end instead of after every field.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::uint8_t byte() {
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    auto hi = static_cast<std::uint8_t>(data_[pos_]);
    auto lo = static_cast<std::uint8_t>(data_[pos_ + 1]);
    pos_ += 2;
    // High byte first: 0x01 0x2C gives 300. The casts above keep bytes from 0x80 up from turning
    // negative where char is signed.
    return static_cast<std::uint16_t>((hi << 8) | lo);
  }
  std::string_view str() {
    // If the length itself is cut off, n is 0, yet need(0) still fails because the reader is
    // already bad.
    std::uint16_t n = u16();
    if (!need(n)) return {};
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string_view rest() {
    // Does not look at ok_, so callers check it first. The substr cannot throw, since pos_ never
    // passes the end.
    std::string_view s = data_.substr(pos_);
    pos_ = data_.size();
    return s;
  }
  bool ok() const { return ok_; }
  // Zero after a failed read, so a loop on left() ends; it also means that zero alone does not
  // prove a clean end.
  std::size_t left() const { return ok_ ? data_.size() - pos_ : 0; }

 private:
  bool need(std::size_t n) {
    // Comparing with the bytes left cannot wrap, because pos_ only moves after a successful check
    // and stays within data_.
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

Decoded malformed(std::string text) {
  Decoded d;
  d.status = DecodeStatus::Malformed;
  d.error = std::move(text);
  return d;
}

// Returns an empty string on success, else the reason. On failure p may be partly filled and must
// not be used.
std::string parse_body(PacketType type, std::uint8_t flags, std::string_view body, Packet& p) {
  Reader r(body);
  switch (type) {
    case PacketType::Connect: {
      p.protocol_name = r.str();
      p.protocol_level = r.byte();
      std::uint8_t cf = r.byte();
      p.connect.keep_alive_s = r.u16();
      // Checked before the flags are used: a missing flags byte reads as 0, which would pass for a
      // valid value.
      if (!r.ok()) return "обрезанный CONNECT";
      if (cf & 0x01) return "зарезервированный флаг CONNECT";
      p.connect.clean_session = (cf & 0x02) != 0;
      bool will = (cf & 0x04) != 0;
      // The will QoS sits in bits 3 and 4. Flags 0x2E mean clean session, a will, QoS 1 (0x2E >> 3
      // is 5, and 5 & 3 is 1) and will retain.
      std::uint8_t will_qos = (cf >> 3) & 0x3;
      bool will_retain = (cf & 0x20) != 0;
      p.connect.has_password = (cf & 0x40) != 0;
      p.connect.has_username = (cf & 0x80) != 0;
      if (!will && (will_qos != 0 || will_retain)) return "флаги завещания без завещания";
      if (will_qos == 3) return "недопустимый QoS завещания";
      if (p.connect.has_password && !p.connect.has_username) return "пароль без имени пользователя";
      // The remaining strings come in a fixed order and carry no tags; only the flags tell which
      // are present. Reading them in another order would put one field's bytes into another.
      p.connect.client_id = r.str();
      if (will) {
        p.will_topic = r.str();
        p.will_message = r.str();
      }
      if (p.connect.has_username) p.connect.username = r.str();
      if (p.connect.has_password) p.connect.password = r.str();
      if (!r.ok()) return "обрезанный CONNECT";
      break;
    }
    case PacketType::Connack: {
      std::uint8_t ack = r.byte();
      p.return_code = r.byte();
      if (!r.ok()) return "обрезанный CONNACK";
      if (ack & 0xFE) return "зарезервированные биты CONNACK";
      p.session_present = (ack & 0x01) != 0;
      break;
    }
    case PacketType::Publish: {
      // Flags 0xB (binary 1011) give dup, QoS 1 and retain.
      p.qos = (flags >> 1) & 0x3;
      p.retain = (flags & 0x1) != 0;
      p.dup = (flags & 0x8) != 0;
      if (p.qos == 3) return "QoS 3 в PUBLISH";
      p.topic = r.str();
      // A QoS 0 PUBLISH has no packet id; reading one would swallow the first two payload bytes.
      if (p.qos > 0) p.packet_id = r.u16();
      if (!r.ok()) return "обрезанный PUBLISH";
      if (p.topic.empty()) return "пустой топик в PUBLISH";
      if (has_wildcard(p.topic)) return "шаблон в топике PUBLISH";
      if (p.qos > 0 && p.packet_id == 0) return "нулевой идентификатор пакета";
      // Whatever is left is payload, possibly nothing, so the check for extra bytes after the
      // switch does not apply and the case returns directly.
      p.payload = r.rest();
      return {};
    }
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp:
    case PacketType::Unsuback:
      p.packet_id = r.u16();
      if (!r.ok()) return "обрезанный пакет подтверждения";
      if (p.packet_id == 0) return "нулевой идентификатор пакета";
      break;
    case PacketType::Subscribe:
    case PacketType::Unsubscribe: {
      p.packet_id = r.u16();
      if (!r.ok()) return "обрезанный пакет подписки";
      if (p.packet_id == 0) return "нулевой идентификатор пакета";
      // Each round takes at least the two length bytes or fails, so the loop ends on any input.
      while (r.ok() && r.left() > 0) {
        std::string_view f = r.str();
        // UNSUBSCRIBE has no QoS byte after the filter; reading one would eat into the next
        // filter's length.
        std::uint8_t q = type == PacketType::Subscribe ? r.byte() : 0;
        if (!r.ok()) return "обрезанный пакет подписки";
        if (f.empty()) return "пустой фильтр";
        if (q > 2) return "недопустимый QoS подписки";
        p.filters.emplace_back(f, q);
      }
      if (p.filters.empty()) return "пакет подписки без фильтров";
      return {};
    }
    case PacketType::Suback: {
      p.packet_id = r.u16();
      if (!r.ok()) return "обрезанный SUBACK";
      if (p.packet_id == 0) return "нулевой идентификатор пакета";
      p.suback_codes = r.rest();
      if (p.suback_codes.empty()) return "SUBACK без кодов";
      for (char c : p.suback_codes) {
        auto code = static_cast<std::uint8_t>(c);
        // Accepts granted QoS 0 to 2 and the failure code. A refused filter is thus a valid
        // packet, left for the caller to handle.
        if (code > 2 && code != kSubackFailure) return "недопустимый код SUBACK";
      }
      return {};
    }
    case PacketType::Pingreq:
    case PacketType::Pingresp:
    case PacketType::Disconnect:
      break;
  }
  // Reached by the cases that break out: their fields must fill the body exactly. For the types
  // without fields this means an empty body.
  if (r.left() != 0) return "лишние байты в пакете";
  return {};
}

}  // namespace

std::uint8_t required_flags(PacketType t) {
  switch (t) {
    case PacketType::Pubrel:
    case PacketType::Subscribe:
    case PacketType::Unsubscribe:
      return 0x2;
    // PUBLISH lands here too, though its flags vary, so decode_packet leaves it out of the
    // comparison.
    default:
      return 0x0;
  }
}

Decoded decode_packet(std::string_view data, Packet& out, std::size_t max_size) {
  Decoded d;
  // The default status is NeedMore with size 0, which the early returns below rely on.
  if (data.empty()) return d;
  auto b0 = static_cast<std::uint8_t>(data[0]);
  std::uint8_t type_code = b0 >> 4;
  std::uint8_t flags = b0 & 0x0F;
  // These two codes have no PacketType, so they are turned away before the cast.
  if (type_code == 0 || type_code == 15) {
    return malformed("неизвестный тип пакета " + std::to_string(type_code));
  }
  auto type = static_cast<PacketType>(type_code);
  if (type != PacketType::Publish && flags != required_flags(type)) {
    return malformed("неверные флаги пакета типа " + std::to_string(type_code));
  }

  std::size_t remaining = 0;
  std::size_t pos = 1;
  // Seven bits per byte, lowest group first, with the top bit saying that another byte follows:
  // 0xC1 0x02 is 65 + 2 * 128 = 321.
  for (int shift = 0;; shift += 7) {
    // Tested before asking for more data: a fourth length byte that still announces another is an
    // error at once, not a reason to wait for a fifth.
    if (pos > 4) return malformed("длина пакета длиннее 4 байт");
    if (pos >= data.size()) return d;  // the length itself is not all there yet
    auto digit = static_cast<std::uint8_t>(data[pos++]);
    remaining |= static_cast<std::size_t>(digit & 0x7F) << shift;
    if ((digit & 0x80) == 0) break;
  }
  std::size_t total = pos + remaining;
  // Comes before the test for missing bytes, so the limit applies as soon as the header is
  // readable and the caller is not told to make room for such a packet.
  if (total > max_size) {
    if (type != PacketType::Publish) {
      return malformed("пакет длиной " + std::to_string(total) + " байт больше допустимого");
    }
    d.status = DecodeStatus::Oversize;
    d.size = total;
    return d;
  }
  if (data.size() < total) {
    d.size = total;
    return d;
  }

  // Clears what an earlier packet left behind, since parse_body sets only the fields of its own
  // type. Returns above this point leave out untouched.
  out = Packet{};
  out.type = type;
  out.flags = flags;
  // The slice ends with this packet, so a wrong inner length cannot reach into the next one in the
  // buffer.
  std::string err = parse_body(type, flags, data.substr(pos, remaining), out);
  if (!err.empty()) return malformed(std::move(err));
  d.status = DecodeStatus::Complete;
  d.size = total;
  return d;
}

Decoded decode_publish_head(std::string_view data, Packet& out) {
  Decoded d;
  if (data.empty()) return d;
  auto b0 = static_cast<std::uint8_t>(data[0]);
  if ((b0 >> 4) != static_cast<std::uint8_t>(PacketType::Publish)) return malformed("ожидался PUBLISH");
  std::size_t remaining = 0;
  std::size_t pos = 1;
  for (int shift = 0;; shift += 7) {
    if (pos > 4) return malformed("длина пакета длиннее 4 байт");
    if (pos >= data.size()) return d;
    auto digit = static_cast<std::uint8_t>(data[pos++]);
    remaining |= static_cast<std::size_t>(digit & 0x7F) << shift;
    if ((digit & 0x80) == 0) break;
  }
  std::uint8_t flags = b0 & 0x0F;
  // Needed before the head can be measured, because it decides whether a packet id follows the
  // topic.
  std::uint8_t qos = (flags >> 1) & 0x3;
  if (qos == 3) return malformed("QoS 3 в PUBLISH");
  if (data.size() < pos + 2) return d;
  std::size_t topic_len = (static_cast<std::size_t>(static_cast<std::uint8_t>(data[pos])) << 8) |
                          static_cast<std::uint8_t>(data[pos + 1]);
  // With a two-byte length field, topic "a/b" and QoS 1, pos is 3 and the head is 3 + 2 + 3 + 2 =
  // 10 bytes.
  std::size_t head = pos + 2 + topic_len + (qos > 0 ? 2 : 0);
  // A head longer than the announced packet can never become complete, so it fails here instead of
  // waiting and then taking bytes of the next packet.
  if (head > pos + remaining) return malformed("обрезанный PUBLISH");
  if (data.size() < head) return d;
  out = Packet{};
  out.type = PacketType::Publish;
  out.flags = flags;
  // Cut off right after the head, the body has an empty payload, while the topic and packet id go
  // through the same checks as in a full decode.
  std::string err = parse_body(PacketType::Publish, flags, data.substr(pos, head - pos), out);
  if (!err.empty()) return malformed(std::move(err));
  out.payload = {};
  d.status = DecodeStatus::Complete;
  d.size = head;
  return d;
}

}  // namespace dororiruvi::mqtt
