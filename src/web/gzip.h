#pragma once
// gzip for the server's answers: whether a client takes it, and the coding itself (zlib, whose
// header stays in gzip.cpp). Plain functions over text: safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dororiruvi::web {

// Whether an Accept-Encoding header lets the answer be gzip-coded: "gzip" (or "x-gzip", or "*")
// listed with a weight above zero. An absent or empty header, or "gzip;q=0", does not.
bool accepts_gzip(std::string_view accept_encoding);

// Whether a body of this type and size is worth compressing: text of at least a kilobyte
// (JSON, scripts, styles, pages, SVG). Images and fonts are compressed already.
bool worth_compressing(std::string_view content_type, std::size_t size);

// zlib's levels for answers built anew on every request: 3 is the last of zlib's fast ones,
// about twice as fast as the default 6; on the bootstrap of 5,000 devices (4.1 MB) it gives
// 262 KB where 1 gives 288 KB and 6 gives 215 KB.
inline constexpr int kFastLevel = 3;
inline constexpr int kBestLevel = 9;

// The text in the gzip format (RFC 1952).
std::string gzip(std::string_view text, int level);
// The text a gzip stream holds; fails on a damaged stream or when it would exceed `limit` bytes.
Result<std::string> gunzip(std::string_view data, std::size_t limit);

}  // namespace dororiruvi::web
