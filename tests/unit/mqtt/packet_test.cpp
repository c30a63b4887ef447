/*
 * Checks the MQTT packet encoders and decoders against literal bytes and against each other. An
 * encoder appends one packet to a string, and the tests decode that string and compare the fields.
 * The decoder takes whatever bytes have arrived and answers Complete, NeedMore, Malformed or
 * Oversize; its size tells a reader how many bytes to drop or to make room for. The later tests
 * cut packets short, break the format's rules, lower the size limit, and give the encoders fields
 * they must refuse.
 */
#include "mqtt/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace dororiruvi::mqtt {
namespace {

using namespace std::string_literals;

// Expects the bytes to be exactly one packet: a size below the input's length would mean that
// something was left over. EXPECT is used because ASSERT cannot return from a function with a
// result, so after a failure the caller goes on with whatever was filled in.
Packet decode_one(const std::string& bytes) {
  Packet p;
  Decoded d = decode_packet(bytes, p);
  EXPECT_EQ(d.status, DecodeStatus::Complete) << d.error;
  EXPECT_EQ(d.size, bytes.size());
  return p;
}

TEST(Packet, ConnectRoundTrip) {
  // The first length is 0x0e = 14: 10 bytes of variable header and 2 + 2 for the id. User and
  // password add 3 and 7, giving 24 = 0x18, and turn the flags from 0x02 into 0x80 + 0x40 + 0x02 =
  // 0xc2. The s suffix keeps the zero bytes, at which a plain literal would end.
  struct Case {
    bool user;
    std::string expect;
  } cases[] = {
      {false, "\x10\x0e\x00\x04MQTT\x04\x02\x00\x1e\x00\x02id"s},
      {true, "\x10\x18\x00\x04MQTT\x04\xc2\x00\x1e\x00\x02id\x00\x01u\x00\x05p\xc3\xa4ss"s},
  };
  for (const auto& c : cases) {
    ConnectFields f;
    f.client_id = "id";
    f.has_username = c.user;
    // The texts are set in both cases; the has_ flags alone decide whether they are sent, so the
    // first case must not contain "u".
    f.username = "u";
    f.has_password = c.user;
    f.password = "p\xc3\xa4ss";
    f.keep_alive_s = 30;
    std::string out;
    ASSERT_TRUE(encode_connect(out, f));
    EXPECT_EQ(out, c.expect);
    Packet p = decode_one(out);
    EXPECT_EQ(p.type, PacketType::Connect);
    EXPECT_EQ(p.protocol_name, "MQTT");
    EXPECT_EQ(p.protocol_level, 4);
    EXPECT_EQ(p.connect.client_id, "id");
    // clean_session was not set above, so this checks its default.
    EXPECT_TRUE(p.connect.clean_session);
    EXPECT_EQ(p.connect.keep_alive_s, 30);
    EXPECT_EQ(p.connect.has_username, c.user);
    EXPECT_EQ(p.connect.username, c.user ? "u" : "");
    EXPECT_EQ(p.connect.password, c.user ? "p\xc3\xa4ss" : "");
  }
}

TEST(Packet, PublishRoundTrip) {
  // The first byte is 0x30 plus QoS times two plus retain, so QoS 1 with retain gives 0x33. Its
  // length 9 is 5 for the topic, 2 for the id and 2 for "on". In the last row 5 + 200 = 205
  // exceeds 127 and takes two bytes: 77 with the continuation bit is 0xcd, then 1.
  struct Case {
    std::uint8_t qos;
    bool retain;
    std::uint16_t id;
    std::string payload;
    std::string expect_head;  // fixed header up to and including the remaining length
  } cases[] = {
      {0, false, 0, "1", "\x30\x06"s},
      {1, true, 7, "on", "\x33\x09"s},
      {2, false, 65535, "", "\x34\x07"s},
      {0, false, 0, std::string(200, 'x'), "\x30\xcd\x01"s},  // two-byte length
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(encode_publish(out, "a/b", c.payload, c.qos, c.retain, c.id));
    EXPECT_EQ(out.substr(0, c.expect_head.size()), c.expect_head);
    Packet p = decode_one(out);
    EXPECT_EQ(p.type, PacketType::Publish);
    EXPECT_EQ(p.topic, "a/b");
    EXPECT_EQ(p.payload, c.payload);
    EXPECT_EQ(p.qos, c.qos);
    EXPECT_EQ(p.retain, c.retain);
    // A QoS 0 packet carries no id on the wire and decodes to 0.
    EXPECT_EQ(p.packet_id, c.id);
  }
}

TEST(Packet, LargePublishUsesFourByteLength) {
  // Three MiB lie above 2097151, the largest length three bytes can hold, so a fourth is needed.
  // The expected size is 1 type byte, 4 length bytes, 3 for the topic and the payload.
  std::string payload(3 * 1024 * 1024, 'z');
  std::string out;
  ASSERT_TRUE(encode_publish(out, "t", payload, 0, false, 0));
  EXPECT_EQ(out.size(), 1 + 4 + 3 + payload.size());
  Packet p = decode_one(out);
  EXPECT_EQ(p.payload.size(), payload.size());
}

TEST(Packet, SmallPacketsRoundTrip) {
  struct Case {
    PacketType type;
    std::string expect;
  } acks[] = {
      {PacketType::Puback, "\x40\x02\x01\x02"s},  {PacketType::Pubrec, "\x50\x02\x01\x02"s},
      {PacketType::Pubrel, "\x62\x02\x01\x02"s},  {PacketType::Pubcomp, "\x70\x02\x01\x02"s},
      {PacketType::Unsuback, "\xb0\x02\x01\x02"s},
  };
  for (const auto& c : acks) {
    std::string out;
    // The id's two bytes differ, so a swapped byte order would show.
    encode_ack(out, c.type, 0x0102);
    EXPECT_EQ(out, c.expect);
    Packet p = decode_one(out);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.packet_id, 0x0102);
  }
  for (auto [type, byte] : {std::pair{PacketType::Pingreq, '\xc0'}, std::pair{PacketType::Pingresp, '\xd0'},
                            std::pair{PacketType::Disconnect, '\xe0'}}) {
    std::string out;
    encode_empty(out, type);
    // The list form builds a two-character string that includes the zero length byte.
    EXPECT_EQ(out, std::string({byte, '\0'}));
    EXPECT_EQ(decode_one(out).type, type);
  }
  std::string connack;
  encode_connack(connack, true, 4);
  EXPECT_EQ(connack, "\x20\x02\x01\x04"s);
  Packet p = decode_one(connack);
  EXPECT_TRUE(p.session_present);
  EXPECT_EQ(p.return_code, 4);
}

TEST(Packet, SubscribeFamilyRoundTrip) {
  std::string sub;
  ASSERT_TRUE(encode_subscribe(sub, 5, {{"a/#", 1}, {"b/+", 0}}));
  // The length 14 is 2 for the id and twice 2 + 3 + 1. The letters a and b are written as \x61 and
  // \x62 because a hex escape swallows following hex digits: "\x03a" would be one character.
  EXPECT_EQ(sub, "\x82\x0e\x00\x05\x00\x03\x61/#\x01\x00\x03\x62/+\x00"s);
  Packet p = decode_one(sub);
  ASSERT_EQ(p.filters.size(), 2u);
  EXPECT_EQ(p.packet_id, 5);
  EXPECT_EQ(p.filters[0].first, "a/#");
  EXPECT_EQ(p.filters[0].second, 1);
  EXPECT_EQ(p.filters[1].first, "b/+");

  std::string unsub;
  ASSERT_TRUE(encode_unsubscribe(unsub, 6, {"a/#"}));
  // Unsubscribe filters have no QoS byte after them, so the length is just 2 + 2 + 3 = 7.
  EXPECT_EQ(unsub, "\xa2\x07\x00\x06\x00\x03\x61/#"s);
  p = decode_one(unsub);
  EXPECT_EQ(p.type, PacketType::Unsubscribe);
  ASSERT_EQ(p.filters.size(), 1u);
  EXPECT_EQ(p.filters[0].first, "a/#");

  std::string suback;
  // The codes answer the filters in order; 0x80 is the format's code for a refused subscription.
  encode_suback(suback, 5, "\x01\x80"s);
  p = decode_one(suback);
  EXPECT_EQ(p.type, PacketType::Suback);
  EXPECT_EQ(p.suback_codes, "\x01\x80"s);
}

TEST(Packet, PartialInputAsksForMore) {
  std::string out;
  ASSERT_TRUE(encode_publish(out, "topic", std::string(300, 'p'), 1, false, 9));
  // The length 2 + 5 + 2 + 300 = 309 takes two bytes. The cuts leave nothing, the type byte, half
  // the length, the whole fixed header, and all but the last byte.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, out.size() - 1}) {
    Packet p;
    Decoded d = decode_packet(std::string_view(out).substr(0, n), p);
    EXPECT_EQ(d.status, DecodeStatus::NeedMore) << n;
    // Once the length is readable the caller learns the whole size, to make room.
    EXPECT_EQ(d.size, n >= 3 ? out.size() : 0u) << n;
  }
  // Two packets back to back come off one at a time.
  std::string two = out + "\xd0\x00"s;
  Packet p;
  Decoded d = decode_packet(two, p);
  ASSERT_EQ(d.status, DecodeStatus::Complete);
  // The size covers the first packet only, so a reader can drop that many bytes and decode the
  // rest, as the next call does.
  EXPECT_EQ(d.size, out.size());
  d = decode_packet(std::string_view(two).substr(d.size), p);
  ASSERT_EQ(d.status, DecodeStatus::Complete);
  EXPECT_EQ(p.type, PacketType::Pingresp);
}

TEST(Packet, MalformedInputIsRefused) {
  // Most rows are complete packets that break one rule of the format. Two must be refused before
  // their body arrives: a fourth length byte that still has its continuation bit, and a suback
  // announcing 268435455 bytes. NeedMore would leave a reader waiting for bytes that cannot help.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"reserved type 0", "\x00\x00"s},
      {"reserved type 15", "\xf0\x00"s},
      {"five-byte length", "\x30\xff\xff\xff\xff\x01"s},
      {"five-byte length before the rest arrives", "\x30\x80\x80\x80\x80"s},
      {"suback over the size limit", "\x90\xff\xff\xff\x7f"s},
      {"connack with flags", "\x21\x02\x00\x00"s},
      {"connack reserved bits", "\x20\x02\x02\x00"s},
      {"connack too short", "\x20\x01\x00"s},
      {"connack too long", "\x20\x03\x00\x00\x00"s},
      {"puback with flags", "\x42\x02\x00\x01"s},
      {"pubrel without its flag", "\x60\x02\x00\x01"s},
      {"subscribe without its flag", "\x80\x06\x00\x01\x00\x01\x61\x00"s},
      {"pingresp with a body", "\xd0\x01\x00"s},
      {"publish qos 3", "\x36\x05\x00\x01\x61\x00\x01"s},
      {"publish topic longer than the packet", "\x30\x04\x00\x09\x61\x62"s},
      {"publish with empty topic", "\x30\x03\x00\x00\x78"s},
      {"publish topic with wildcard", "\x30\x03\x00\x01+"s},
      {"publish qos 1 without packet id", "\x32\x03\x00\x01\x61"s},
      {"publish qos 1 with packet id 0", "\x32\x05\x00\x01\x61\x00\x00"s},
      {"puback truncated", "\x40\x01\x00"s},
      {"puback id 0", "\x40\x02\x00\x00"s},
      {"suback without codes", "\x90\x02\x00\x01"s},
      {"suback bad code", "\x90\x03\x00\x01\x05"s},
      {"subscribe truncated filter", "\x82\x05\x00\x01\x00\x05\x61"s},
      {"subscribe without qos", "\x82\x05\x00\x01\x00\x01\x61"s},
      {"subscribe without filters", "\x82\x02\x00\x01"s},
      {"connect truncated", "\x10\x04\x00\x04MQ"s},
      {"connect password without user", "\x10\x0e\x00\x04MQTT\x04\x42\x00\x1e\x00\x02id"s},
  };
  for (const auto& c : cases) {
    Packet p;
    Decoded d = decode_packet(c.bytes, p);
    EXPECT_EQ(d.status, DecodeStatus::Malformed) << c.name;
    EXPECT_FALSE(d.error.empty()) << c.name;
  }
}

TEST(Packet, SizeLimitIsTheCallers) {
  std::string out;
  ASSERT_TRUE(encode_publish(out, "big/one", std::string(100, 'x'), 1, true, 9));
  Packet p;
  // An oversize PUBLISH is told apart on its fixed header alone, before the body is there to
  // buffer; its head still reads, so the reader can acknowledge and skip it.
  for (std::size_t have : {out.size(), std::size_t{3}}) {
    Decoded d = decode_packet(std::string_view(out).substr(0, have), p, 50);
    EXPECT_EQ(d.status, DecodeStatus::Oversize) << have;
    EXPECT_EQ(d.size, out.size());
  }
  for (std::size_t have = 0; have < 12; ++have) {
    EXPECT_EQ(decode_publish_head(std::string_view(out).substr(0, have), p).status, DecodeStatus::NeedMore) << have;
  }
  Decoded head = decode_publish_head(out, p);
  ASSERT_EQ(head.status, DecodeStatus::Complete);
  EXPECT_EQ(head.size, 13u);  // 2 fixed, 2 + 7 topic, 2 id
  EXPECT_EQ(p.topic, "big/one");
  EXPECT_EQ(p.packet_id, 9);
  EXPECT_EQ(p.qos, 1);
  EXPECT_TRUE(p.retain);
  // The topic claims 9 bytes in a packet whose remaining length is 3, so more input cannot mend
  // it.
  EXPECT_EQ(decode_publish_head("\x30\x03\x00\x09\x61"s, p).status, DecodeStatus::Malformed);
  // Other packets over the limit cannot be skipped safely.
  std::string sub;
  ASSERT_TRUE(encode_subscribe(sub, 1, {{std::string(100, 'f'), 0}}));
  EXPECT_EQ(decode_packet(sub, p, 50).status, DecodeStatus::Malformed);
}

TEST(Packet, EncodersRefuseWhatCannotBeSent) {
  // The buffer may already hold earlier packets, so a refused packet must leave it exactly as it
  // was; the last check of the test compares it with this text.
  std::string out = "keep";
  // Strings go out with a two-byte length, so 70000 bytes do not fit under the maximum of 65535.
  EXPECT_FALSE(encode_publish(out, std::string(70000, 't'), "x", 0, false, 0));
  EXPECT_FALSE(encode_publish(out, "", "x", 0, false, 0));
  EXPECT_FALSE(encode_publish(out, "a/+", "x", 0, false, 0));
  // The payload alone has the size of the limit, so the topic and header push the packet over it.
  EXPECT_FALSE(encode_publish(out, "t", std::string(kMaxPacketSize, 'x'), 0, false, 0));
  // The byte 0xff cannot occur in UTF-8, which MQTT requires for topics.
  EXPECT_FALSE(encode_publish(out, "a\xff", "x", 0, false, 0));
  EXPECT_FALSE(encode_subscribe(out, 1, {{"", 0}}));
  EXPECT_FALSE(encode_subscribe(out, 1, {{"a/#/b", 0}}));
  EXPECT_FALSE(encode_unsubscribe(out, 1, {std::string_view()}));
  ConnectFields f;
  std::string long_id(70000, 'i');
  f.client_id = long_id;
  EXPECT_FALSE(encode_connect(out, f));
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace dororiruvi::mqtt
