// The files placed in a document, and which of them are kept open until it
// is written.
//
// The document keeps no image data: the save reads each placed file again.
// Placed files are kept open until then, so that a file removed, or
// replaced by another, after it was placed still gives the data that was
// placed. Files beyond what may be kept open are opened again by path for
// the save, and must then be the same file (same device, inode, size and
// modification time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/result.h"

namespace printprep {

// The placed files of one document, numbered 0, 1, ... in order of adding.
class placedFiles {
 public:
  // Forgets (and closes) every file, and takes from the process's current
  // limit of open files how many may be kept open: up to 4096, less what
  // the save and the rest of the program need.
  void reset();

  // Opens path for placing; a regular file only. When the process has no
  // descriptor left, files kept open for earlier placements are closed,
  // oldest first, to make room. On failure *identity holds nothing of use.
  result<inputFile> open(const std::string& path, fileIdentity* identity);

  // Makes room for the next add(), which then cannot fail. Throws
  // std::bad_alloc, changing nothing, when memory runs out.
  void makeRoomForNext();

  // Adds file, opened by open() from path with identity, as the next
  // placed file. It is kept open when the limit allows (the oldest one
  // kept is closed first when the limit is reached), else closed now and
  // opened again by path when the document is written. Throws
  // std::bad_alloc, changing nothing, when memory runs out; never after
  // makeRoomForNext().
  void add(std::string path, const fileIdentity& identity, inputFile file);

  // The path text placed file number index was placed from.
  const std::string& path(size_t index) const { return files_[index].path; }

  // A descriptor of placed file number index for the save: the file kept
  // open, or its path opened again into *reopened; either way checked to be
  // the file that was placed. Valid while this object and *reopened live.
  // Fails when the file cannot be opened or was changed since it was
  // placed; *reopened then holds nothing of use.
  result<int> openForSave(size_t index, inputFile* reopened) const;

 private:
  // Closes the oldest placed file still kept open; false when none is.
  bool releaseOldestHeld();

  struct entry {
    std::string path;
    fileIdentity identity;
    inputFile file;  // while it is kept open
  };
  std::vector<entry> files_;
  uint64_t heldLimit_ = 0;  // how many placed files may be kept open
  uint64_t heldCount_ = 0;
  size_t oldestHeld_ = 0;  // files before this index are not kept open
};

}  // namespace printprep
