#include "web/assets.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "web/gzip.h"

namespace dororiruvi::web {

const EmbeddedFile* find_embedded(std::string_view path) {
  const auto files = embedded_files();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

namespace {

// The gzip form of every file worth it, in the order of embedded_files(); null where it is not.
// The files never change, so they are coded once, with the best ratio.
const std::vector<std::shared_ptr<const std::string>>& gzipped_files() {
  static const auto table = [] {
    std::vector<std::shared_ptr<const std::string>> out;
    for (const auto& file : embedded_files()) {
      if (worth_compressing(content_type_for(file.path), file.data.size())) {
        out.push_back(std::make_shared<const std::string>(gzip(file.data, kBestLevel)));
      } else {
        out.emplace_back();
      }
    }
    return out;
  }();
  return table;
}

}  // namespace

void prepare_embedded_files() { (void)gzipped_files(); }

Result<void> check_embedded_files() {
  if (find_embedded("index.html") == nullptr) return fail("нет файла index.html", ErrorKind::NotFound);
  return {};
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& k : kKinds) {
    if (path.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

Response serve_embedded(const Request& request) {
  // Resolve "." and ".." the way a file server would, so that no spelling reaches a file that
  // its plain name would not; only names of the table can ever be served.
  std::vector<std::string> parts;
  for (auto& seg : split_path(request.path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string name;
  for (const auto& p : parts) {
    if (!name.empty()) name.push_back('/');
    name += p;
  }
  // Only the root stands for the page; "/js/" is a folder and there are no listings.
  const bool folder = request.path.size() > 1 && request.path.back() == '/';
  if (name.empty() && !folder) name = "index.html";
  const EmbeddedFile* file = folder ? nullptr : find_embedded(name);
  Response r = file == nullptr ? error_response(404, "файл не найден") : Response{};
  r.headers.emplace_back("Cache-Control", "no-cache");
  if (file != nullptr) {
    r.content_type = std::string(content_type_for(file->path));
    r.body = std::string(file->data);
    const auto& gzipped = gzipped_files()[static_cast<std::size_t>(file - embedded_files().data())];
    if (gzipped && !gzipped->empty()) r.gzipped = gzipped;
  }
  return r;
}

}  // namespace dororiruvi::web
