/*
 * Decides whether a Host value names this machine, working on string views with no lookup on the
 * network. host_names gathers the names once, lowercased, and host_allowed then tests each value
 * against them. It first splits off the port, then tries the forms from the cheapest to the list:
 * address, single label, own name, listed names. Any step that finds broken syntax refuses at
 * once.
 */
#include "web/host_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

namespace dororiruvi::web {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// inet_pton needs a terminated string; a literal longer than any address is no address.
bool is_ip(std::string_view text, int family) {
  std::array<char, 64> buf{};
  // Refusing 64 or more characters leaves at least one zero byte of buf after the copy, which ends
  // the string.
  if (text.empty() || text.size() >= buf.size()) return false;
  std::copy(text.begin(), text.end(), buf.begin());
  // Sixteen bytes hold an IPv6 address, and an IPv4 one needs just four.
  std::array<unsigned char, 16> out{};
  return ::inet_pton(family, buf.data(), out.data()) == 1;
}

// Letters, digits, hyphens and underscores in dot-separated labels, none empty.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const char l = lower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_')) return false;
    // label counts the characters since the last dot, so a 64th in a row is refused.
    if (++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

HostNames host_names(std::vector<std::string> listed) {
  HostNames names;
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // The last byte is withheld from gethostname and stays zero, so the loop below ends even if the
  // name was cut short.
  if (::gethostname(buf.data(), buf.size() - 1) == 0) {
    for (const char* p = buf.data(); *p != '\0'; ++p) names.own.push_back(lower(*p));
  }
  for (auto& name : listed) {
    std::transform(name.begin(), name.end(), name.begin(), lower);
  }
  names.listed = std::move(listed);
  return names;
}

bool host_allowed(std::string_view host, const HostNames& names) {
  std::string_view name = host;
  std::string_view port;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!is_ip(name.substr(1, close - 1), AF_INET6)) return false;
    name = {};
  } else {
    // The first colon starts the port, so a bare "::1" leaves the port "::1" and fails the digit
    // check.
    const auto colon = name.find(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon);
      name = name.substr(0, colon);
    }
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A colon with nothing after it, as in "hub:", is refused too.
    if (port.empty() || port.size() > 5 || !digits) return false;
  }
  if (host.starts_with('[')) return true;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (is_ip(name, AF_INET)) return true;
  if (!is_dns_name(name)) return false;
  if (name.find('.') == std::string_view::npos) return true;  // "localhost", the own name, "hub"
  if (!names.own.empty()) {
    // Avahi announces the first label of the host name under .local.
    const std::string_view own = names.own;
    if (same_name(name, own)) return true;
    // With the own name "pi.lan" this accepts "pi.lan.local" and "pi.local"; the 6 is the length
    // of ".local".
    for (const std::string_view label : {own, own.substr(0, own.find('.'))}) {
      if (name.size() == label.size() + 6 && same_name(name.substr(0, label.size()), label) &&
          same_name(name.substr(label.size()), ".local")) {
        return true;
      }
    }
  }
  return std::any_of(names.listed.begin(), names.listed.end(), [&](const std::string& listed) {
    std::string_view l = listed;
    if (l.ends_with('.')) l.remove_suffix(1);
    return same_name(name, l);
  });
}

std::string_view host_refused_text() {
  return "запрос под чужим именем сервера отклонён: откройте сервис по IP-адресу или по имени "
         "этого компьютера, либо добавьте имя в список web.allowedHosts файла настроек";
}

}  // namespace dororiruvi::web
