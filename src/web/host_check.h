#pragma once
// The names under which the server answers. A page on another site can make a browser send
// requests to any address once its own name resolves there (DNS rebinding); the browser then
// names the attacker's host in Host and Origin alike. Refusing every Host that is not one of
// this machine's own names keeps such a page out, and makes the Origin comparison of the
// cross-site rules meaningful.
//
// Thread rule: HostNames is built once before the server listens and only read afterwards.

#include <string>
#include <string_view>
#include <vector>

namespace dororiruvi::web {

struct HostNames {
  std::string own;                  // the machine's host name, lower case; may be empty
  std::vector<std::string> listed;  // further names from the settings, lower case
};

// The machine's host name (gethostname) with the listed names.
HostNames host_names(std::vector<std::string> listed);

// Whether a Host header value names this server: an IP literal (v4, or v6 in brackets) with
// or without a port, "localhost", the own name or "<own>.local" (also of the own name's first
// label), a single-label name, or a listed name; letter case and one trailing dot do not
// matter. An empty or malformed value is refused.
bool host_allowed(std::string_view host, const HostNames& names);

// The text of the 421 answer to a refused name.
std::string_view host_refused_text();

}  // namespace dororiruvi::web
