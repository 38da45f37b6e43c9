// The floor for any tool that must hold its whole output in memory before
// it touches the output file, as inset does: read the whole file into fresh
// memory with one request, then write it out in steps of 8 MiB, handing
// each step's memory back once written. No byte is looked at.
//
//   g++ -O2 -o hold_whole bench/hold_whole.cpp
//   hold_whole IN OUT
//
// Timed beside cat (which copies inside the kernel, with copy_file_range)
// and inset, with the same preparation as bench/run's timed runs.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hold_whole IN OUT\n");
    return 2;
  }
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return 0;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto* text = static_cast<char*>(mapped);
  madvise(text, size, MADV_HUGEPAGE);
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = read(in, text + got, size - got);
    if (n <= 0) {
      std::perror(argv[1]);
      return 1;
    }
    got += static_cast<std::size_t>(n);
  }
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const std::size_t step = std::size_t{8} << 20;
  for (std::size_t at = 0; at < size; at += step) {
    const std::size_t n = size - at < step ? size - at : step;
    if (write(out, text + at, n) != static_cast<ssize_t>(n)) {
      std::perror(argv[2]);
      return 1;
    }
    madvise(text + at, n, MADV_DONTNEED);
  }
  return close(out) == 0 ? 0 : 1;
}
