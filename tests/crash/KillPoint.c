/* A preload library that kills its process at one chosen system call: DORV_KILL_AT="KIND:N"
 * (KIND write, rename, unlink or sync) sends SIGKILL to the process just before its Nth call of
 * that kind, so that a test can stop a command at every step of its work in turn. Writes count
 * pwrite and write on descriptors above 2; renames count rename, renameat, renameat2 and link;
 * unlinks count unlink and unlinkat; syncs count fsync and fdatasync. With DORV_KILL_COUNT set
 * to a file name, the counts of all kinds are written there at exit (a run that was not killed
 * tells how many steps a command takes). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kWrite, kRename, kUnlink, kSync, kKinds };
static const char* const kNames[kKinds] = {"write", "rename", "unlink", "sync"};
static int chosen = -1;
static long target = 0;
static long counts[kKinds];

static void report(void) {
  const char* path = getenv("DORV_KILL_COUNT");
  if (path == NULL) return;
  FILE* f = fopen(path, "w");
  if (f == NULL) return;
  for (int k = 0; k < kKinds; ++k) fprintf(f, "%s %ld\n", kNames[k], counts[k]);
  fclose(f);
}

__attribute__((constructor)) static void setup(void) {
  const char* at = getenv("DORV_KILL_AT");
  if (at != NULL) {
    for (int k = 0; k < kKinds; ++k) {
      const size_t n = strlen(kNames[k]);
      if (strncmp(at, kNames[k], n) == 0 && at[n] == ':') {
        chosen = k;
        target = atol(at + n + 1);
      }
    }
  }
  atexit(report);
}

static void step(int kind) {
  if (++counts[kind] == target && kind == chosen) kill(getpid(), SIGKILL);
}

#define REAL(fn) \
  static __typeof__(fn)* real = NULL; \
  if (real == NULL) real = (__typeof__(fn)*)dlsym(RTLD_NEXT, #fn)

ssize_t write(int fd, const void* buffer, size_t count) {
  REAL(write);
  if (fd > 2) step(kWrite);
  return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  REAL(pwrite);
  step(kWrite);
  return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  REAL(pwrite64);
  step(kWrite);
  return real(fd, buffer, count, offset);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  step(kRename);
  return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  REAL(renameat);
  step(kRename);
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  REAL(renameat2);
  step(kRename);
  return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  REAL(link);
  step(kRename);
  return real(from, to);
}

int unlink(const char* path) {
  REAL(unlink);
  step(kUnlink);
  return real(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  step(kUnlink);
  return real(dir, path, flags);
}

int fsync(int fd) {
  REAL(fsync);
  step(kSync);
  return real(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  step(kSync);
  return real(fd);
}
