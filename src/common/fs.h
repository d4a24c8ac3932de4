// File-system access of the tool: directory listing, whole-file reads,
// directory creation and replacing a file in one piece.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace printprep {

struct dirEntry {
  std::string name;      // bytes as stored by the file system
  bool isDirectory = false;  // the entry itself; a symbolic link never is
};

// All entries of one directory, "." and ".." left out, sorted by name as
// unsigned bytes. An entry that vanishes between reading and its type query
// is left out; any other failure fails the whole listing. A path that names
// a named pipe or anything else that is not a directory fails at once.
result<std::vector<dirEntry>> listDirectory(const std::string& path);

// An input file opened for reading that cannot block (named pipes, devices)
// and is closed on destruction.
class inputFile {
 public:
  inputFile() = default;
  inputFile(const inputFile&) = delete;
  inputFile& operator=(const inputFile&) = delete;
  inputFile(inputFile&& other) noexcept;
  inputFile& operator=(inputFile&& other) noexcept;
  ~inputFile();

  // Fails when the path cannot be opened (missing, no permission, a
  // dangling link).
  static result<inputFile> open(const std::string& path);

  // The whole content. Fails for anything that is not a regular file (a
  // directory reached through a link, a pipe, a device), on a read error,
  // and above kMaxFileBytes.
  status readAll(std::vector<uint8_t>* out) const;

 private:
  int fd_ = -1;
};

// Reads a whole regular file (see inputFile).
status readWholeFile(const std::string& path, std::vector<uint8_t>* out);

// Creates path and its missing parents with mode (before the umask). An
// existing directory is fine.
status makeDirectories(const std::string& path, mode_t mode);

// Writes bytes to path in one piece: a temporary file in the same directory
// is written, flushed and renamed over path, so readers see the old file or
// the whole new one, never a part. A symbolic link at path is replaced, not
// followed. The new file gets mode (before the umask).
status replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode);

}  // namespace printprep
