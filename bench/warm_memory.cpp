// Empties the files named (making any that are missing), then takes MIB
// MiB of fresh memory, writes to every page of it and gives it back.
//
//   warm_memory MIB [FILE...]
//
// The output file is there, empty, before every run of every tool: hyperfine
// opens the output of a tool that writes to standard output itself, before
// it starts the clock, so making a new file in the run would be timed for
// inset alone.
//
// Run before each timed run. On a virtual machine whose host takes back the
// memory its guest frees (free page reporting), the first touch of a page
// can cost a trip to the host, or not, by luck; one run of a tool that
// holds its input in memory then takes 1.3 s or 3 s for the same work.
// Touching that memory just before the run gives every run, of every tool,
// the same start: memory the host has not taken back yet.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: warm_memory MIB [FILE...]\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const int fd = open(argv[i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(argv[i]);
      return 1;
    }
    close(fd);
  }
  const std::size_t size = std::strtoull(argv[1], nullptr, 10) << 20;
  if (size == 0) return 0;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return 0;  // nothing to warm; not an error
  madvise(block, size, MADV_HUGEPAGE);
  auto* bytes = static_cast<volatile char*>(block);
  for (std::size_t at = 0; at < size; at += 4096) bytes[at] = 1;
  return 0;
}
