#include "mqtt/packet.h"

#include <cstring>

#include "base/text.h"

namespace dororiruvi::mqtt {
namespace {

constexpr std::size_t kMaxString = 65535;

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
    return static_cast<std::uint16_t>((hi << 8) | lo);
  }
  std::string_view str() {
    std::uint16_t n = u16();
    if (!need(n)) return {};
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string_view rest() {
    std::string_view s = data_.substr(pos_);
    pos_ = data_.size();
    return s;
  }
  bool ok() const { return ok_; }
  std::size_t left() const { return ok_ ? data_.size() - pos_ : 0; }

 private:
  bool need(std::size_t n) {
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

// Flags the protocol fixes for every packet type but PUBLISH.
std::uint8_t required_flags(PacketType t) {
  switch (t) {
    case PacketType::Pubrel:
    case PacketType::Subscribe:
    case PacketType::Unsubscribe:
      return 0x2;
    default:
      return 0x0;
  }
}

Decoded malformed(std::string text) {
  Decoded d;
  d.status = DecodeStatus::Malformed;
  d.error = std::move(text);
  return d;
}

bool has_wildcard(std::string_view topic) {
  return topic.find_first_of("+#") != std::string_view::npos;
}

std::string parse_body(PacketType type, std::uint8_t flags, std::string_view body, Packet& p) {
  Reader r(body);
  switch (type) {
    case PacketType::Connect: {
      p.protocol_name = r.str();
      p.protocol_level = r.byte();
      std::uint8_t cf = r.byte();
      p.connect.keep_alive_s = r.u16();
      if (!r.ok()) return "обрезанный CONNECT";
      if (cf & 0x01) return "зарезервированный флаг CONNECT";
      p.connect.clean_session = (cf & 0x02) != 0;
      bool will = (cf & 0x04) != 0;
      std::uint8_t will_qos = (cf >> 3) & 0x3;
      bool will_retain = (cf & 0x20) != 0;
      p.connect.has_password = (cf & 0x40) != 0;
      p.connect.has_username = (cf & 0x80) != 0;
      if (!will && (will_qos != 0 || will_retain)) return "флаги завещания без завещания";
      if (will_qos == 3) return "недопустимый QoS завещания";
      if (p.connect.has_password && !p.connect.has_username) return "пароль без имени пользователя";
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
      p.qos = (flags >> 1) & 0x3;
      p.retain = (flags & 0x1) != 0;
      p.dup = (flags & 0x8) != 0;
      if (p.qos == 3) return "QoS 3 в PUBLISH";
      p.topic = r.str();
      if (p.qos > 0) p.packet_id = r.u16();
      if (!r.ok()) return "обрезанный PUBLISH";
      if (p.topic.empty()) return "пустой топик в PUBLISH";
      if (has_wildcard(p.topic)) return "шаблон в топике PUBLISH";
      if (p.qos > 0 && p.packet_id == 0) return "нулевой идентификатор пакета";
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
      while (r.ok() && r.left() > 0) {
        std::string_view f = r.str();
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
        if (code > 2 && code != kSubackFailure) return "недопустимый код SUBACK";
      }
      return {};
    }
    case PacketType::Pingreq:
    case PacketType::Pingresp:
    case PacketType::Disconnect:
      break;
  }
  if (r.left() != 0) return "лишние байты в пакете";
  return {};
}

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
  do {
    auto digit = static_cast<std::uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (remaining > 0);
}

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

std::uint8_t first_byte(PacketType t, std::uint8_t flags) {
  return static_cast<std::uint8_t>((static_cast<std::uint8_t>(t) << 4) | flags);
}

}  // namespace

Decoded decode_packet(std::string_view data, Packet& out, std::size_t max_size) {
  Decoded d;
  if (data.empty()) return d;
  auto b0 = static_cast<std::uint8_t>(data[0]);
  std::uint8_t type_code = b0 >> 4;
  std::uint8_t flags = b0 & 0x0F;
  if (type_code == 0 || type_code == 15) {
    return malformed(textf("неизвестный тип пакета %d", type_code));
  }
  auto type = static_cast<PacketType>(type_code);
  if (type != PacketType::Publish && flags != required_flags(type)) {
    return malformed(textf("неверные флаги пакета типа %d", type_code));
  }

  std::size_t remaining = 0;
  std::size_t pos = 1;
  for (int shift = 0;; shift += 7) {
    if (pos > 4) return malformed("длина пакета длиннее 4 байт");
    if (pos >= data.size()) return d;  // the length itself is not all there yet
    auto digit = static_cast<std::uint8_t>(data[pos++]);
    remaining |= static_cast<std::size_t>(digit & 0x7F) << shift;
    if ((digit & 0x80) == 0) break;
  }
  std::size_t total = pos + remaining;
  if (total > max_size) return malformed(textf("пакет длиной %d байт больше допустимого", total));
  if (data.size() < total) {
    d.size = total;
    return d;
  }

  out = Packet{};
  out.type = type;
  out.flags = flags;
  std::string err = parse_body(type, flags, data.substr(pos, remaining), out);
  if (!err.empty()) return malformed(std::move(err));
  d.status = DecodeStatus::Complete;
  d.size = total;
  return d;
}

Result<void> encode_connect(std::string& out, const ConnectFields& f) {
  DR_TRY_VOID(check_string(f.client_id));
  DR_TRY_VOID(check_string(f.username));
  DR_TRY_VOID(check_string(f.password));
  bool user = f.has_username;
  bool pass = f.has_password && user;  // 3.1.1 forbids a password without a user name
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
  if (has_wildcard(topic)) {
    return fail(textf("топик публикации %q содержит шаблон", topic), ErrorKind::Invalid);
  }
  DR_TRY_VOID(check_string(topic));
  std::size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  DR_TRY_VOID(check_total(remaining));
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
  put_header(out, first_byte(type, required_flags(type)), 2);
  put_u16(out, packet_id);
}

Result<void> encode_subscribe(std::string& out, std::uint16_t packet_id,
                              const std::vector<std::pair<std::string_view, std::uint8_t>>& filters) {
  std::size_t remaining = 2;
  for (const auto& [f, q] : filters) {
    DR_TRY_VOID(check_string(f));
    if (f.empty()) return fail("пустой фильтр подписки", ErrorKind::Invalid);
    if (q > 2) return fail(textf("недопустимый QoS %d", q), ErrorKind::Invalid);
    remaining += 2 + f.size() + 1;
  }
  DR_TRY_VOID(check_total(remaining));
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
