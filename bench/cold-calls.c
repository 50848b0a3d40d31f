// cold-calls: the least system calls a report on a cold folder could make, and what they cost
// alone, without TagLib: for every regular file of FOLDER, in the order the folder lists them
// (or by name with --sorted), 32 at a time: open, fstat, ask for the file, read it whole (up to
// 2 MiB), close. Prints the wall, user and system time of the whole run. docs/read-path.md has
// what it measured.
//   cc -O2 -o /tmp/cold-calls bench/cold-calls.c
//   bench/evict FOLDER && taskset -c 14 /tmp/cold-calls fadvise|probe|direct|read [--sorted] FOLDER
// The ways of asking:
//   fadvise  posix_fadvise(WILLNEED) of the whole file
//   probe    a one-byte preadv2(RWF_NOWAIT) first, the hint only where it fails (the report's)
//   direct   no page cache: O_DIRECT, the batch's reads in one io_submit (no hint)
//   read     no asking: the read alone, and the kernel's own read-ahead
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { batch = 32, most = 2 << 20 };

static int byName(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

static double ms(struct timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: cold-calls fadvise|probe|direct|read [--sorted] FOLDER\n");
    return 2;
  }
  const char *way = argv[1];
  int sorted = argc > 3 && strcmp(argv[2], "--sorted") == 0;
  int direct = strcmp(way, "direct") == 0, probe = strcmp(way, "probe") == 0;
  int ask = strcmp(way, "read") != 0;
  DIR *folder = opendir(argv[argc - 1]);
  if (!folder) {
    perror("cold-calls");
    return 1;
  }
  size_t count = 0, room = 1024;
  char **names = malloc(room * sizeof *names);
  for (struct dirent *e; (e = readdir(folder));) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (count == room) names = realloc(names, (room *= 2) * sizeof *names);
    names[count++] = strdup(e->d_name);
  }
  if (sorted) qsort(names, count, sizeof *names, byName);

  static char buffer[most];
  void *aligned[batch];
  for (int i = 0; i < batch; i++)
    if (posix_memalign(&aligned[i], 4096, most)) return 1;
  aio_context_t aio = 0;
  if (direct && syscall(SYS_io_setup, batch, &aio) < 0) {
    perror("cold-calls: io_setup");
    return 1;
  }

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long bytes = 0;
  for (size_t first = 0; first < count; first += batch) {
    int fds[batch];
    off_t sizes[batch];
    int n = 0;
    for (size_t i = first; i < count && i < first + batch; i++, n++) {
      int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
      fds[n] = openat(dirfd(folder), names[i], flags | (direct ? O_DIRECT : 0));
      if (fds[n] < 0 && direct) fds[n] = openat(dirfd(folder), names[i], flags);
      struct stat st;
      sizes[n] = fds[n] >= 0 && fstat(fds[n], &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
      if (sizes[n] > most) sizes[n] = most;
      if (!sizes[n] || direct || !ask) continue;
      char byte;
      struct iovec one = {&byte, 1};
      if (!probe || preadv2(fds[n], &one, 1, 0, RWF_NOWAIT) < 0)
        posix_fadvise(fds[n], 0, 0, POSIX_FADV_WILLNEED);
    }
    if (direct) {
      struct iocb blocks[batch], *asked[batch];
      int k = 0;
      for (int j = 0; j < n; j++) {
        if (!sizes[j]) continue;
        memset(&blocks[k], 0, sizeof blocks[k]);
        blocks[k].aio_fildes = fds[j];
        blocks[k].aio_lio_opcode = IOCB_CMD_PREAD;
        blocks[k].aio_buf = (unsigned long)aligned[j];
        blocks[k].aio_nbytes = (sizes[j] + 4095) & ~4095L;
        asked[k] = &blocks[k];
        k++;
      }
      long taken = k ? syscall(SYS_io_submit, aio, k, asked) : 0;
      for (long got = 0; got < taken;) {
        struct io_event done[batch];
        long g = syscall(SYS_io_getevents, aio, 1, taken - got, done, NULL);
        if (g <= 0) break;
        for (long q = 0; q < g; q++) bytes += done[q].res;
        got += g;
      }
    } else {
      for (int j = 0; j < n; j++)
        if (sizes[j]) bytes += pread(fds[j], buffer, sizes[j], 0);
    }
    for (int j = 0; j < n; j++)
      if (fds[j] >= 0) close(fds[j]);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("%s: %zu entries, %lld bytes, wall %.1f ms, user %.1f ms, system %.1f ms\n", way, count,
         bytes, (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6,
         ms(usage.ru_utime), ms(usage.ru_stime));
  return 0;
}
