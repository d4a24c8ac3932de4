// The one switch for Linux-only system calls. Where PRINTPREP_LINUX is set,
// the tool uses them: unnamed temporary files (O_TMPFILE, named at the end
// through /proc/self/fd), sync_file_range (the document written out as
// it grows), huge pages for the flood's
// planes (madvise MADV_HUGEPAGE), the affinity mask, /proc and the cgroup
// files for CPUs and memory. Elsewhere, and in the POSIX-only build
// (cmake -DPRINTPREP_PORTABLE=ON, which makes the fallbacks built and tested
// on Linux too), each has a plain POSIX path: hidden named temporary files,
// the final fsync alone, ordinary pages, sysconf.
#pragma once

#if defined(__linux__) && !defined(PRINTPREP_PORTABLE)
#define PRINTPREP_LINUX 1
#endif
