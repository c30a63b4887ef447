#pragma once
// File access for the data directory. Every file is replaced atomically (NAME.tmp, fsync,
// rename, fsync of the directory), and writers of the same path are serialised, so a reader,
// a crash or a power cut only ever sees the old or the new image.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dororiruvi {

// The whole file. A missing file gives an error of kind NotFound.
Result<std::string> read_file(const std::string& path);

// Writes PATH.tmp with the given mode, flushes it to disk and renames it over PATH.
// Errors name the step: "запись PATH.tmp: ...", "переименование ..."; a failed rename is of kind Rename.
Result<void> write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// mkdir -p with the given mode for the directories it creates.
Result<void> make_dirs(const std::string& path, mode_t mode = 0755);

bool file_exists(const std::string& path);

enum class Entries { All, RegularFiles };

// Names of the entries of a directory (no "." or ".."); with RegularFiles, only those that are
// regular files (after following links).
Result<std::vector<std::string>> list_dir(const std::string& path, Entries which);

Result<void> remove_file(const std::string& path);

// "a/b" + "c" with the result cleaned ("a/b/../c" → "a/c"), as path joining does.
std::string join_path(std::string_view dir, std::string_view name);
std::string clean_path(std::string_view path);
std::string dir_of(std::string_view path);
Result<std::string> absolute_path(std::string_view path);

// "context: reason" for an errno value, with the reason in Russian for the common cases.
Error errno_error(std::string_view context, int err);

}  // namespace dororiruvi
