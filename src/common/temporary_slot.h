// The file layer's record of the named temporary files that may exist at
// a time (kTemporarySlots of them), which the handler of installInterruptCleanup() (fs.h) removes
// before the process ends by a signal; and the temporary files' names.
// Internal to the file layer: only output files use it, and only on the
// thread that writes them.
#pragma once

#include <cstdint>
#include <string>

namespace printprep {

// Whether this is the thread that writes output files: the first thread to
// ask. The slot and the counter below are that thread's alone.
bool onWritingThread();

// A number that names an output file as the slot's owner.
uint64_t newSlotOwner();

// A hidden name that is short whatever the final name: ".pp-PID-N.tmp".
// Hidden, so a later run over the folder skips it.
std::string nextTemporaryName();

// How many named temporaries the handler can remove: the document's and
// the cleaned file being written.
inline constexpr int kTemporarySlots = 2;

// Records name in the directory dirFd as owner's temporary, for the
// handler: in owner's slot, else in a free one, else in the one armed
// longest ago.
void armSlot(uint64_t owner, int dirFd, const std::string& name);

// Forgets owner's temporary, once its name is gone (renamed or unlinked);
// nothing when its slot has since been armed for another file.
void disarmSlot(uint64_t owner);

}  // namespace printprep
