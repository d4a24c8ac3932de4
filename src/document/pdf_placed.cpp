/*
 * Records each placed file's path and identity and keeps as many descriptors open as the process
 * limit allows. Adding at the limit, or running out of descriptors in open, closes the oldest one
 * held. The save then uses the held descriptor or opens the path again, and checks the identity
 * either way. reset must run first, since the held limit starts at 0.
 */
#include "document/pdf_placed.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "document/room.h"

namespace printprep {
namespace {

// At most this many placed files are kept open.
constexpr uint64_t kMostHeldFiles = 4096;
// Descriptors left free under the process's limit, for the save (the new
// document, its directory, a file opened again) and whatever else is open.
constexpr uint64_t kFreeDescriptors = 32;

}  // namespace

void placedFiles::reset() {
  *this = placedFiles{};
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // A soft limit of 1024 gives 992 held files; one of 32 or less gives 0, so every file is
    // reopened for the save.
    heldLimit_ =
        files.rlim_cur > kFreeDescriptors ? std::min<uint64_t>(files.rlim_cur - kFreeDescriptors, kMostHeldFiles) : 0;
  } else {
    heldLimit_ = kMostHeldFiles;
  }
}

bool placedFiles::releaseOldestHeld() {
  // The index only moves forward, past entries that were never held, so repeated calls do not
  // rescan the list.
  for (; oldestHeld_ < files_.size(); ++oldestHeld_) {
    if (files_[oldestHeld_].file.isOpen()) {
      files_[oldestHeld_].file = inputFile{};
      --heldCount_;
      ++oldestHeld_;
      return true;
    }
  }
  return false;
}

result<inputFile> placedFiles::open(const std::string& path, fileIdentity* identity) {
  for (;;) {
    result<inputFile> fd = inputFile::open(path);
    if (!fd) {
      // Each retry has closed one more held file, so the loop ends at the latest when none is
      // left.
      if ((errno == EMFILE || errno == ENFILE) && releaseOldestHeld()) continue;
      return withContext(path + ": ", fd.failure());
    }
    result<fileIdentity> id = identityOf(fd->descriptor());
    if (!id) return withContext(path + ": ", id.failure());
    *identity = id.value();
    return fd;
  }
}

void placedFiles::makeRoomForNext() { makeRoom(files_, 1); }

void placedFiles::add(std::string path, const fileIdentity& identity, inputFile file) {
  // The memory first; from here on nothing can fail.
  makeRoomForNext();
  entry e{std::move(path), identity, inputFile{}};
  // With a limit of 0 nothing is held, and file closes when this call's parameter goes.
  if (heldLimit_ > 0 && heldCount_ == heldLimit_) releaseOldestHeld();
  if (heldCount_ < heldLimit_) {
    e.file = std::move(file);
    ++heldCount_;
  }
  files_.push_back(std::move(e));
}

result<int> placedFiles::openForSave(size_t index, inputFile* reopened) const {
  const entry& e = files_[index];
  int fd = e.file.descriptor();
  if (!e.file.isOpen()) {
    result<inputFile> again = inputFile::open(e.path);
    if (!again) return withContext(e.path + ": ", again.failure());
    *reopened = std::move(again).value();
    fd = reopened->descriptor();
  }
  // A held descriptor is checked too: the file may have been rewritten in place since.
  const result<fileIdentity> now = identityOf(fd);
  if (!now) return withContext(e.path + ": ", now.failure());
  if (now.value() != e.identity) return fail(e.path + ": changed since it was placed");
  return fd;
}

}  // namespace printprep
