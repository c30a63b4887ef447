#pragma once
// Inside the netio component: address texts and the Russian causes of socket errors.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace dororiruvi::netio {

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  std::uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port"; a missing or bad port is an error.
Result<HostPort> split_host_port(std::string_view address);

// A literal address, or the first address the name resolves to (may block on DNS).
Result<boost::asio::ip::address> resolve_one(const std::string& host);

// "1.2.3.4:5" or "[v6]:5"; an IPv4 peer of a dual-stack socket reads as IPv4.
std::string endpoint_text(boost::asio::ip::address address, std::uint16_t port);
template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  return endpoint_text(endpoint.address(), endpoint.port());
}

// The cause of a socket error as a user reads it.
// Every socket error text of this component goes through here.
std::string reason(const boost::system::error_code& ec);

// Accept failures that say the system is short of something for now (descriptors, buffers,
// memory) or that one peer gave up before it was accepted: the listener itself is fine.
bool is_transient_accept_error(const boost::system::error_code& ec);

}  // namespace dororiruvi::netio
