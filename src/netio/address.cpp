/*
 * Converts between address texts and their parts, and describes socket errors. split_host_port()
 * works on the text alone and looks nothing up; resolve_one() turns a host into an IP address, and
 * endpoint_text() goes the other way for display. reason() words an error for the user, while
 * is_transient_accept_error() sorts some of the same codes for code that accepts connections. The
 * functions share no state.
 */
#include "netio/address.h"

#include <charconv>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/text.h"

namespace dororiruvi::netio {

namespace asio = boost::asio;

Result<HostPort> split_host_port(std::string_view address) {
  // The last colon divides host from port, since an IPv6 host has colons of its own: "[::1]:80"
  // gives "::1" and 80. An unbracketed "::1:80" is refused below because its end could be either
  // address or port, and ":80" leaves the host empty.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(textf("в адресе %q нет порта", address), ErrorKind::Invalid);
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail(textf("адрес %q: адрес IPv6 пишется в квадратных скобках", address), ErrorKind::Invalid);
  }
  // Parsed into a wider type so that 70000 is seen and refused instead of wrapping to 4464.
  // Comparing end with the end of the text refuses trailing characters, as in "80x". Port 0 is
  // accepted.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail(textf("порт %q не разобран", port), ErrorKind::Invalid);
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<asio::ip::address> resolve_one(const std::string& host) {
  boost::system::error_code ec;
  // Tried first so that a literal address needs no name lookup.
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  // Needed just to construct the resolver; the synchronous resolve below does not require it to
  // run.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return fail(textf("адрес %q не найден", host), ErrorKind::NotFound);
  return results.begin()->endpoint().address();
}

std::string endpoint_text(asio::ip::address address, std::uint16_t port) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  // Appended piece by piece: g++ 12 at -O3 takes `"[" + std::string&&` for an overlapping copy.
  std::string out;
  if (address.is_v6()) out += '[';
  out += address.to_string();
  if (address.is_v6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string reason(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::address_in_use) return "адрес уже занят";
  if (ec == e::access_denied) return "нет прав";
  if (ec == e::address_family_not_supported) return "семейство адресов не поддерживается";
  if (ec == e::connection_refused) return "соединение отвергнуто";
  if (ec == e::connection_reset) return "соединение сброшено собеседником";
  if (ec == e::connection_aborted) return "соединение прервано";
  if (ec == e::eof) return "соединение закрыто собеседником";
  if (ec == e::timed_out) return "время ожидания истекло";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again) return "адрес не найден";
  if (ec == e::network_unreachable) return "сеть недоступна";
  if (ec == e::host_unreachable) return "узел недоступен";
  if (ec == e::operation_aborted) return "операция отменена";
  if (ec == e::broken_pipe) return "соединение разорвано";
  if (ec == e::bad_descriptor) return "сокет закрыт";
  // Asio's own error names lack this one, so it is compared with the portable errc condition; the
  // system-wide descriptor limit below is handled the same way.
  if (ec == boost::system::errc::address_not_available) return "такого адреса нет у этой машины";
  if (ec == e::message_size) return "сообщение длиннее, чем помещается в одну датаграмму";
  if (ec == e::no_descriptors) return "процессу не хватает дескрипторов файлов";
  if (ec == boost::system::errc::too_many_files_open_in_system) return "в системе не хватает дескрипторов файлов";
  if (ec == e::no_buffer_space) return "системе не хватает буферов";
  if (ec == e::no_memory) return "системе не хватает памяти";
  if (ec == e::network_down) return "сеть отключена";
  if (ec == e::not_connected) return "соединения нет";
  if (ec == e::try_again || ec == e::would_block) return "ресурс временно недоступен";
  // An error without a text of ours: say what kind it is, and keep the system's words for a search.
  return "ошибка сети (" + ec.message() + ")";
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  // The first two differ in scope: the process's own descriptor limit, and the whole system's.
  // Codes not listed, such as operation_aborted from a closed listener, give false.
  return ec == e::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == e::no_buffer_space || ec == e::no_memory || ec == e::connection_aborted;
}

}  // namespace dororiruvi::netio
