/*
 * Decides whether an answer may and should be gzip-coded, and codes and decodes whole texts in
 * memory through zlib. Each call sets up its own stream and ends it before returning, so calls
 * share no state. gzip reports failure as an empty string, gunzip as an error.
 */
#include "web/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace dororiruvi::web {

bool accepts_gzip(std::string_view accept_encoding) {
  // A listed coding with a weight of zero is refused; "*" stands for every coding not listed.
  std::optional<bool> gzip_listed;
  bool any = false;
  for (auto item : split(accept_encoding, ",")) {
    auto params = split(item, ";");
    if (params.empty()) continue;
    const std::string name = to_lower_ascii(trim_space(params.front()));
    double weight = 1;
    for (std::size_t i = 1; i < params.size(); ++i) {
      std::string_view p = trim_space(params[i]);
      if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
      p.remove_prefix(2);
      double w = 0;
      const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), w);
      // The weight must be a number to its last character; "q=0.5x" counts as zero, that is, as a
      // refusal.
      weight = ec == std::errc() && end == p.data() + p.size() ? w : 0;
    }
    if (name == "gzip" || name == "x-gzip") {
      gzip_listed = gzip_listed.value_or(false) || weight > 0;
    } else if (name == "*") {
      any = weight > 0;
    }
  }
  // An explicit entry beats the wildcard: "gzip;q=0, *" gives false although any is true.
  return gzip_listed.value_or(any);
}

bool worth_compressing(std::string_view content_type, std::size_t size) {
  if (size < 1024) return false;  // the gzip frame and the header cost more than is saved
  const std::string type = to_lower_ascii(content_type);
  // Prefixes are compared because a type may go on with parameters such as "; charset=utf-8".
  return type.starts_with("text/") || type.starts_with("application/json") ||
         type.starts_with("application/javascript") || type.starts_with("image/svg+xml");
}

std::string gzip(std::string_view text, int level) {
  z_stream z{};
  // 15 + 16: the largest window, written with the gzip header and trailer.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound depends on the settings given to deflateInit2, so it comes after it. With that
  // much room, one deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  // The buffer was sized for the worst case; a caller that keeps the result would otherwise hold
  // all of it.
  out.shrink_to_fit();
  return out;
}

Result<std::string> gunzip(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("zlib: inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk, so out passes the limit by at most 16384 bytes before the call
    // fails.
    if (out.size() > limit) {
      inflateEnd(&z);
      return fail("gzip: данные больше допустимого");
    }
    // A full chunk may leave more output waiting inside zlib even with no input left, so only a
    // partly filled one proves that the stream was cut short.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // the stream ended early
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("gzip: повреждённые данные");
  return out;
}

}  // namespace dororiruvi::web
