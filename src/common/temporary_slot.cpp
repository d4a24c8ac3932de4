// The record of the named temporary file being written that the interrupt
// handler removes, and the temporary names.
#include "common/temporary_slot.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/fs.h"
#include "common/progress.h"

// The named temporaries that may exist at a time are recorded in fixed
// slots that the interrupt handler reads. The name is written before the slot
// is armed and the slot is disarmed only after the name is gone (renamed or
// unlinked), so the handler never sees half a name and at worst unlinks a
// name that no longer exists. The slot and the name counter belong to one
// thread, the one that writes the output files (the main thread; create()
// refuses any other), and the threads that clean pages block the interrupt
// signals, so the handler runs on that same thread: a compiler fence orders
// the stores against it.
namespace printprep {
namespace {

struct interruptSlot {
  volatile sig_atomic_t armed = 0;
  volatile int dirFd = -1;
  char name[64] = {};
};
interruptSlot gSlots[kTemporarySlots];
uint64_t gSlotOwner[kTemporarySlots] = {};  // slotId_ of the file each slot belongs to
uint64_t gSlotArmedAt[kTemporarySlots] = {};
uint64_t gArmings = 0;
uint64_t gTempCounter = 0;  // numbers the files and the temporary names

// The slot for owner: its own, else a free one, else the one armed
// longest ago.
int slotFor(uint64_t owner) {
  int chosen = 0;
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (gSlotOwner[i] == owner) return i;
  }
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (gSlots[i].armed == 0) return i;
    if (gSlotArmedAt[i] < gSlotArmedAt[chosen]) chosen = i;
  }
  return chosen;
}

extern "C" void removeTemporaryAndDie(int signalNumber) {
  eraseStatusLineForSignal();  // so the shell's prompt starts on a clean row
  for (const interruptSlot& slot : gSlots) {
    if (slot.armed != 0) ::unlinkat(slot.dirFd, slot.name, 0);
  }
  // End by the same signal so that the parent (a shell) sees it: default
  // action restored, the signal unblocked (it is blocked while its handler
  // runs) and raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signalNumber, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signalNumber);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signalNumber);
  ::_exit(128 + signalNumber);  // not reached: the default action ends the process
}

}  // namespace

void armSlot(uint64_t owner, int dirFd, const std::string& name) {
  const int i = slotFor(owner);
  interruptSlot& slot = gSlots[i];
  slot.armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(slot.name, name.c_str(), name.size() + 1);
  slot.dirFd = dirFd;
  gSlotOwner[i] = owner;
  gSlotArmedAt[i] = ++gArmings;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.armed = 1;
}

void disarmSlot(uint64_t owner) {
  if (owner == 0) return;  // a file moved from, which owns nothing
  for (int i = 0; i < kTemporarySlots; ++i) {
    if (gSlotOwner[i] != owner) continue;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gSlots[i].armed = 0;
    gSlotOwner[i] = 0;
  }
}

bool onWritingThread() {
  static const std::thread::id writer = std::this_thread::get_id();
  return std::this_thread::get_id() == writer;
}

std::string nextTemporaryName() {
  char name[64];
  std::snprintf(name, sizeof name, ".pp-%d-%llu.tmp", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(gTempCounter++));
  return name;
}

uint64_t newSlotOwner() { return ++gTempCounter; }

void installInterruptCleanup() {
  struct sigaction action {};
  action.sa_handler = removeTemporaryAndDie;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored by whoever started the run (nohup, a background
    // job) stays ignored.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace printprep
