#pragma once
// The MQTT 3.1.1 wire format: the decoder (decode.h) and encoders that append one packet to a
// buffer. Pure functions over bytes, no I/O and no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mqtt/decode.h"

namespace dororiruvi::mqtt {

// Encoders append one whole packet to `out`. Those that carry caller text fail when a string
// exceeds 65535 bytes or the packet would exceed kMaxPacketSize; `out` is then unchanged.
Result<void> encode_connect(std::string& out, const ConnectFields& fields);
void encode_connack(std::string& out, bool session_present, std::uint8_t return_code);
Result<void> encode_publish(std::string& out, std::string_view topic, std::string_view payload,
                            std::uint8_t qos, bool retain, std::uint16_t packet_id, bool dup = false);
// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: a packet id and nothing else.
void encode_ack(std::string& out, PacketType type, std::uint16_t packet_id);
Result<void> encode_subscribe(std::string& out, std::uint16_t packet_id,
                              const std::vector<std::pair<std::string_view, std::uint8_t>>& filters);
void encode_suback(std::string& out, std::uint16_t packet_id, std::string_view codes);
Result<void> encode_unsubscribe(std::string& out, std::uint16_t packet_id,
                                const std::vector<std::string_view>& filters);
// PINGREQ, PINGRESP, DISCONNECT.
void encode_empty(std::string& out, PacketType type);

}  // namespace dororiruvi::mqtt
