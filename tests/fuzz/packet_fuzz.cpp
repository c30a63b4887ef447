// libFuzzer target for the MQTT packet decoder: the input is what a broker (or anyone who can
// reach the port) sends us. The decoder must take it apart like the client's read loop does,
// without crashing, reading out of bounds or buffering past its limit, and whatever it hands
// out must point into the packet it accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/decode.h"

using namespace dororiruvi::mqtt;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every view the decoder hands out lies inside the packet it came from.
void within(std::string_view part, std::string_view packet) {
  if (part.empty()) return;
  check(part.data() >= packet.data() && part.data() + part.size() <= packet.data() + packet.size());
}

void check_views(const Packet& p, std::string_view packet) {
  for (std::string_view v : {p.topic, p.payload, p.suback_codes, p.protocol_name, p.connect.client_id,
                             p.connect.username, p.connect.password, p.will_topic, p.will_message}) {
    within(v, packet);
  }
  for (const auto& f : p.filters) within(f.first, packet);
  if (p.type == PacketType::Publish) check(!p.topic.empty() && p.qos < 3 && (p.qos == 0 || p.packet_id != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A small limit as well as the real one, so the oversize path is reached by short inputs.
  for (std::size_t limit : {kMaxPacketSize, std::size_t{64}}) {
    std::string_view rest = input;
    Packet p;
    while (!rest.empty()) {
      Decoded d = decode_packet(rest, p, limit);
      if (d.status == DecodeStatus::Oversize) {
        // The client reads the head of such a PUBLISH and skips the rest.
        check(d.size > limit);
        Decoded head = decode_publish_head(rest, p);
        if (head.status == DecodeStatus::Complete) {
          check(head.size <= rest.size() && head.size <= d.size);
          check_views(p, rest.substr(0, head.size));
        } else {
          check(head.status == DecodeStatus::NeedMore ? true : !head.error.empty());
        }
        break;
      }
      if (d.status != DecodeStatus::Complete) {
        check(d.status == DecodeStatus::NeedMore ? d.size == 0 || d.size > rest.size() : !d.error.empty());
        break;
      }
      check(d.size >= 2 && d.size <= rest.size() && d.size <= limit);
      check_views(p, rest.substr(0, d.size));
      rest.remove_prefix(d.size);
    }
  }
  return 0;
}
