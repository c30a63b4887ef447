/*
 * Reads, replaces, lists and removes files through POSIX calls, and tidies paths as plain text.
 * Failures leave as Error values whose text names the step and the path, with the reason taken
 * from errno. Writing is the involved part: under a lock for the path, the data goes to a temp
 * file, is flushed, renamed over the target, and then the directory is flushed. The path functions
 * all end in clean_path; of them only absolute_path asks the system anything, namely the current
 * directory.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace dororiruvi {
namespace {

std::string errno_reason(int err) {
  switch (err) {
    case ENOENT: return "нет такого файла или каталога";
    case EACCES: return "доступ запрещён";
    case EPERM: return "операция не позволена";
    case ENOSPC: return "нет места на устройстве";
    case EROFS: return "файловая система только для чтения";
    case EEXIST: return "файл уже существует";
    case ENOTDIR: return "не является каталогом";
    case EISDIR: return "является каталогом";
    case EIO: return "ошибка ввода-вывода";
    case EDQUOT: return "превышена дисковая квота";
    case ENAMETOOLONG: return "слишком длинное имя файла";
    default: return std::strerror(err);
  }
}

// One mutex per path, kept for the life of the process: the set of files we write is small.
std::mutex& path_lock(const std::string& path) {
  // table_mu covers only the lookup and is released on return, so a slow write to one path does
  // not hold up writers of another. Entries are never erased, which keeps the returned reference
  // valid after the lock is gone.
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Owns one open descriptor; closes it unless close() already did and said how that went.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // The errno of a failed close, 0 on success. Written data may first fail to reach the disk here.
  int close() {
    const int fd = fd_;
    // Cleared before the result is known, so the destructor will not close the number again. By
    // then another thread may have been given the same descriptor.
    fd_ = -1;
    return ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// write() may take fewer bytes than offered: with 10 bytes and a return of 4, the loop goes round
// again with the last 6. Empty data succeeds without a call.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bare reason without a path: write_file_atomic puts "запись PATH.tmp" in front of it.
      return fail(Error(errno_reason(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Only ENOENT becomes NotFound; a file that exists but may not be opened stays Other, so callers
// do not mistake it for a missing one.
Error errno_error(std::string_view context, int err) {
  return Error(std::string(context) + ": " + errno_reason(err),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

Result<std::string> read_file(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(errno_error("открытие " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A directory can be opened read-only, so passing one fails here with EISDIR and not at
    // open().
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("чтение " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  // Held to the end of the function: two writers of one path share the same temp name and would
  // otherwise unlink or overwrite each other's half-written file.
  std::lock_guard lock(path_lock(path));
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a stale temp file from a crash may carry another mode
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.ok()) return fail(errno_error("запись " + tmp, errno));
  // written keeps the first failure. The steps after it run only while it is good, except close(),
  // which runs either way and reports its error only if nothing failed earlier.
  auto written = write_all(fd.get(), data);
  // The mode given to open() is cut down by the umask; fchmod sets it exactly.
  if (written && ::fchmod(fd.get(), mode) != 0) written = fail(Error(errno_reason(errno)));
  // The data must be on disk before the rename, or a crash could leave the final name pointing at
  // an incomplete file.
  if (written && ::fsync(fd.get()) != 0) written = fail(Error(errno_reason(errno)));
  if (const int err = fd.close(); err != 0 && written) written = fail(Error(errno_reason(err)));
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(wrap("запись " + tmp, written.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    // Rebuilt from the text alone so that the kind is Rename even for ENOENT, which errno_error
    // would mark NotFound.
    return fail(Error(errno_error("переименование " + tmp, err).text(), ErrorKind::Rename));
  }
  // The rename itself must reach the disk, or a power cut could bring back the old name. A
  // file system that cannot sync a directory (EINVAL) keeps renames as safe as it is able to.
  const std::string dir = dir_of(path);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new image is already in place by now, so an error from here on means its durability is
  // unknown, not that the old contents remain.
  if (!dfd.ok()) return fail(errno_error("синхронизация каталога " + dir, errno));
  if (::fsync(dfd.get()) != 0 && errno != EINVAL) return fail(errno_error("синхронизация каталога " + dir, errno));
  return {};
}

Result<void> make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  for (const auto& part : split(path, "/")) {
    // push_back, not `cur = "/"`: g++ 12 at -O3 reports a false -Wrestrict inside
    // std::string::assign here (GCC bug 105329).
    if (cur.empty() && path.front() == '/') cur.push_back('/');
    if (part.empty()) continue;
    if (!cur.empty() && cur.back() != '/') cur += '/';
    // cur grows one level at a time: "/a/b" makes "/a", then "/a/b"; "a/b" makes "a", then "a/b".
    cur += part;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_error("создание каталога " + cur, errno));
  }
  struct stat st{};
  // EEXIST above is also what mkdir says when a plain file has the name, so the final path is
  // checked to be a directory.
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error("создание каталога " + path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_error("создание каталога " + path, ENOTDIR));
  return {};
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> list_dir(const std::string& path, Entries which) {
  const std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) return fail(errno_error("чтение каталога " + path, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (which == Entries::RegularFiles) {
      struct stat st{};
      // stat follows links, so a link to a regular file is listed. An entry that vanished since
      // readdir or a dangling link is left out without an error.
      if (::stat(join_path(path, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    names.push_back(name);
  }
  return names;
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(errno_error("удаление " + path, errno));
  return {};
}

// Works on the text alone, so "a/link/.." becomes "a" wherever the link points. Examples:
// "a/./b/../c" gives "a/c", "/../a" gives "/a", "../../a" stays as it is, and "a/.." gives ".".
std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (auto& part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it. With none left to cancel, a relative path must keep it,
      // while a rooted path drops it because the root is its own parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// An absolute name does not replace dir: "a" and "/b" give "a/b". When both are empty the result
// is ".".
std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return clean_path(name);
  if (name.empty()) return clean_path(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return clean_path(joined);
}

std::string dir_of(std::string_view path) {
  const auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/x" gives "/"; without it the empty remainder would be
  // cleaned to ".".
  return clean_path(path.substr(0, pos + 1));
}

Result<std::string> absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean_path(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return fail(errno_error("текущий каталог", errno));
  // An empty path gives the current directory itself.
  return join_path(buf, path);
}

}  // namespace dororiruvi
