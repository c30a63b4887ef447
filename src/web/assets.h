#pragma once
// The editor's files, compiled into the program by the build (every file under src/web/ui/
// becomes a byte array of a generated source), and the route that serves them at the site root.
// The table is constant data: safe from any thread.

#include <span>
#include <string_view>

#include "base/error.h"
#include "web/router.h"

namespace dororiruvi::web {

struct EmbeddedFile {
  std::string_view path;  // relative to ui/, with "/" separators: "index.html", "js/app.js"
  std::string_view data;
};

// Defined in the generated source, sorted by path.
std::span<const EmbeddedFile> embedded_files();

// Nothing when the path is not embedded.
const EmbeddedFile* find_embedded(std::string_view path);

// Fails when the editor's page is missing from the program (a broken build). The entry then ends
// the process with "web: встроенные файлы интерфейса недоступны: %v".
Result<void> check_embedded_files();

// Codes the files for clients that take gzip; serve_embedded does it on first use otherwise.
// The server calls it as it starts, so no request waits for it.
void prepare_embedded_files();

// The content type that the name's extension calls for.
std::string_view content_type_for(std::string_view path);

// GET of any path no API route takes: "/" gives index.html; every file carries
// Cache-Control: no-cache so that a new build reaches the browser at once.
Response serve_embedded(const Request& request);

}  // namespace dororiruvi::web
