/*
 * Picks a one-character separator, falling back to newline outside delimiter mode or without a
 * delimiter, and trims trailing separators, CRs and LFs.
 */
#include "netio/netio.h"

namespace dororiruvi::netio {

char Framing::separator() const {
  if (mode == "delimiter" && !delimiter.empty()) return delimiter.front();
  return '\n';
}

std::string_view trim_terminators(std::string_view data, char separator) {
  while (!data.empty()) {
    const char c = data.back();
    if (c != separator && c != '\r' && c != '\n') break;
    data.remove_suffix(1);
  }
  return data;
}

}  // namespace dororiruvi::netio
