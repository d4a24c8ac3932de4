// Runs a command and prints its wall time and processor time (user +
// system) in seconds, its peak resident memory in KiB and its page faults
// (minor and major), and what it read from and wrote to storage in KiB
// (the page cache counts as written, reads it served do not count), on
// standard error: "wall=S cpu=S peak_kib=N faults=N read_kib=N written_kib=N".
// On a busy machine the processor time is the steadier of the two.
//
//   peakrss COMMAND [ARG...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peakrss COMMAND [ARG...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  // ru_inblock and ru_oublock count 512-byte blocks.
  std::fprintf(stderr, "wall=%.3f cpu=%.3f peak_kib=%ld faults=%ld read_kib=%ld written_kib=%ld\n", wall, cpu,
               usage.ru_maxrss, usage.ru_minflt + usage.ru_majflt, usage.ru_inblock / 2, usage.ru_oublock / 2);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
