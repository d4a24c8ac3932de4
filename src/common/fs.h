// File-system access of the tool: directory listing, whole-file and
// positioned reads, directory creation and output files that appear in one
// piece.
//
// Paths, listings, whole reads and most failures' messages (the call and
// errno's text) take memory: where it runs out, std::bad_alloc is thrown.
// inputFile::open and writeFully throw nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace printprep {

// The failures callers tell apart by their reason.
enum class fileError {
  notRegular,  // a folder (through a link), a named pipe, a device, a socket
};

struct dirEntry {
  std::string name;          // bytes as stored by the file system
  bool isDirectory = false;  // the entry itself; a symbolic link never is
};

// All entries of one directory, "." and ".." left out, sorted by name as
// unsigned bytes. An entry that vanishes between reading and its type query
// is left out; any other failure fails the whole listing. A path that names
// a named pipe or anything else that is not a directory fails at once.
result<std::vector<dirEntry>> listDirectory(const std::string& path);

// What tells one version of a regular file from another: a file replaced
// (a new inode) or written (its size or modification time) since reads as
// another.
struct fileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t sizeBytes = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  bool operator==(const fileIdentity&) const = default;
};

// The identity of the open file fd; fails when it cannot be looked up or is
// not a regular file.
result<fileIdentity> identityOf(int fd);

// The identity of the file at path, symbolic links followed; fails as
// identityOf does, and when nothing is there.
result<fileIdentity> identityAt(const std::string& path);

// Whether the file at path opens now for reading and is a regular file
// (symbolic links followed), as inputFile::readAll needs. Throws nothing.
bool opensAsRegularFile(const std::string& path) noexcept;

// Whether two paths name the same file or directory (device and inode,
// symbolic links followed); where either cannot be looked up, whether they
// are the same text.
bool sameFile(const std::string& a, const std::string& b);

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
  // dangling link); errno is then left as open(2) set it, and tells why:
  // the failure's message says only that the file cannot be opened. Throws
  // nothing, as making the failure allocates nothing.
  static result<inputFile> open(const std::string& path) noexcept;

  // The whole content into *out (replaced), read from offset 0 to the end
  // of the file. Fails for anything that is not a regular file (a
  // directory reached through a link, a pipe, a device), with
  // fileError::notRegular; on a read error; and above kMaxFileBytes; *out
  // then holds nothing of use. Throws
  // std::bad_alloc when *out cannot grow to the file's size, or memory for
  // a failure's message runs out.
  status readAll(std::vector<uint8_t>* out) const;

  // The file's first bytes, up to out.size() of them, and how many were
  // read (fewer only when the file is shorter). Fails, as readAll, for
  // anything that is not a regular file, and on a read error.
  result<size_t> readStart(std::span<uint8_t> out) const;

  bool isOpen() const { return fd_ >= 0; }
  // The descriptor, for positioned reads (pread); -1 when
  // not open. It stays owned by this object.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads the file open at fd from offsetBytes, without using or moving its
// file position, until out is full or the file ends, and gives how many
// bytes were read (fewer than out.size() only at the end of the file).
// Fails on a read error (an interrupted read is tried again) or a range
// past what off_t can address; out then holds an unknown part of the
// range. Every read of a file by position goes through here.
result<size_t> readUpTo(int fd, uint64_t offsetBytes, std::span<uint8_t> out);

// Exactly out.size() bytes of the file open at fd from offsetBytes (see
// readUpTo). Fails on a read error or when the file ends first; out then
// holds nothing of use.
status readExactly(int fd, uint64_t offsetBytes, std::span<uint8_t> out);

// Writes all of bytes to the descriptor fd, retrying partial writes and
// EINTR; false on any other failure, with errno as write(2) set it.
// Async-signal-safe. The output files and the status line write through
// here. Console lines go out with writev (console.h), and the status
// line's erase from a signal handler is one write(2) of its own, as the
// process is about to end (progress.cpp).
bool writeFully(int fd, std::string_view bytes);

// Creates path and its missing parents with mode (before the umask). An
// existing directory is fine.
status makeDirectories(const std::string& path, mode_t mode);

// An output file that appears whole under its final name or not at all.
//
// It is written in the final path's directory under a name that does not
// depend on the final name's length: an unnamed file (O_TMPFILE) where the
// file system supports it, else a hidden ".pp-PID-N.tmp" created with
// O_EXCL. commit() gives it the final name with rename(), which replaces
// whatever stands there (a symbolic link included, without following it),
// so readers see the old file or the whole new one. Until then the earlier
// file at the final path is untouched. Destroying an uncommitted file
// removes it.
//
// While a named temporary exists, its name is kept in a slot that the
// handler of installInterruptCleanup() unlinks. There are
// kTemporarySlots slots: the document grows in its temporary for the
// whole run while the cleaned files are written one at a time beside it.
// A file created while every slot is taken takes the slot of the oldest.
// The slots are one thread's: output files are created by the thread that
// created the first one (the main thread in the tool), and create() fails
// on any other.
class outputFile {
 public:
  outputFile() = default;
  outputFile(const outputFile&) = delete;
  outputFile& operator=(const outputFile&) = delete;
  outputFile(outputFile&& other) noexcept;
  outputFile& operator=(outputFile&& other) noexcept;
  ~outputFile();

  // Opens the temporary file for finalPath, with mode before the umask.
  // Fails when the directory cannot be opened or written.
  static result<outputFile> create(const std::string& finalPath, mode_t mode);

  // Appends all of bytes, or fails; after a failure an unknown part of
  // them may have been appended (the file is then for dropping).
  status write(std::span<const uint8_t> bytes);

  // Writes all of bytes at offsetBytes, over what the file holds there or
  // beyond its end, without moving the append position; after a failure
  // an unknown part of them may have been written.
  status writeAt(uint64_t offsetBytes, std::span<const uint8_t> bytes);

  // Asks the kernel to start writing lengthBytes from offsetBytes out to
  // the disk and returns at once (Linux); elsewhere does nothing.
  void writeBack(uint64_t offsetBytes, uint64_t lengthBytes);

  // Flushes what is written so far to the disk, waiting for it, so that a
  // later flush has only what comes after to do. Makes nothing durable by
  // itself, and its failures are not told: commit(durability::flushed)
  // does both.
  void flushSoFar();

  // none: the file is whole once visible, but a power loss soon after may
  // lose it. flushed: the content reaches the disk before the rename, and
  // the directory after it, so once commit() succeeds the new file survives
  // a power loss; a power loss before the rename leaves the earlier file,
  // and one between the rename and the directory's flush either file,
  // whole.
  enum class durability { none, flushed };

  // Closes the file and renames it over the final path. Either way the
  // object is spent afterwards and no temporary is left behind.
  //
  // A failure before the rename (flushing the content, naming an unnamed
  // file, closing, the rename itself) leaves the earlier file at the final
  // path unchanged. With flushed, the directory is flushed after the
  // rename: when that fails, the new file already stands under the final
  // name and the earlier one is gone, yet commit fails, because a power
  // loss could still bring the earlier file back.
  status commit(durability d);

 private:
  // Removes the file unless committed, and closes what is open.
  void abandon();
  void closeDirectory();

  int fd_ = -1;
  int dirFd_ = -1;
  std::string finalName_;  // last element of the final path
  std::string tempName_;   // "" while the file has no name
  uint64_t slotId_ = 0;    // identifies this file in the interrupt slot
};

// Writes bytes to path in one piece through an outputFile. Fails as the
// outputFile's steps do, with what commit() says of the file at path.
status replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                   outputFile::durability d = outputFile::durability::none);

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the temporary
// file being written, then end the process by the same signal with its
// default action. A signal that the process inherited as ignored stays
// ignored. Called once by main before any output is written.
void installInterruptCleanup();

}  // namespace printprep
