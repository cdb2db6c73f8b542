/* A preload library that kills its process at one chosen system call: DORV_KILL_AT="KIND:N"
 * (KIND write, rename, unlink or sync) sends SIGKILL to the process just before its Nth call of
 * that kind, so that a test can stop a command at every step of its work in turn. Writes count
 * pwrite and write on descriptors above 2; renames count rename, renameat, renameat2 and link;
 * unlinks count unlink and unlinkat; syncs count fsync and fdatasync. With DORV_KILL_COUNT set
 * to a file name, the counts of all kinds are written there at exit (a run that was not killed
 * tells how many steps a command takes). dorv_kill_point_arm sets the kill from inside the
 * process (after a fork), dorv_kill_point_count reads the counts.
 *
 * With DORV_SYNC_IMAGES set to a folder, every sync is recorded there for a power-cut test: a
 * file's sync copies its bytes to img-SEQ and logs "file INODE SEQ"; a folder's sync logs
 * "dir PATH", one "entry NAME INODE" line for each regular file in it, and "end". Replaying the
 * log rebuilds what the disk held after each sync. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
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

static ssize_t (*realWrite)(int, const void*, size_t) = NULL;

/* What a sync of `fd` makes durable, written to the log before the sync itself. */
static void recordSync(int fd) {
  const char* folder = getenv("DORV_SYNC_IMAGES");
  struct stat st;
  if (folder == NULL || fstat(fd, &st) != 0) return;
  if (realWrite == NULL) realWrite = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  static long seq = 0;
  char logName[PATH_MAX];
  snprintf(logName, sizeof logName, "%s/log", folder);
  FILE* log = fopen(logName, "a");
  if (log == NULL) return;
  if (S_ISDIR(st.st_mode)) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = 0;
      fprintf(log, "dir %s\n", path);
      DIR* dir = opendir(path);
      struct dirent* e;
      while (dir != NULL && (e = readdir(dir)) != NULL)
        if (e->d_type == DT_REG) fprintf(log, "entry %s %lu\n", e->d_name, (unsigned long)e->d_ino);
      if (dir != NULL) closedir(dir);
      fprintf(log, "end\n");
    }
  } else if (S_ISREG(st.st_mode)) {
    ++seq;
    char imageName[PATH_MAX];
    snprintf(imageName, sizeof imageName, "%s/img-%ld", folder, seq);
    const int out = open(imageName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      char buffer[65536];
      off_t at = 0;
      ssize_t got;
      while ((got = pread(fd, buffer, sizeof buffer, at)) > 0) {
        if (realWrite(out, buffer, (size_t)got) != got) break;
        at += got;
      }
      close(out);
      fprintf(log, "file %lu %ld\n", (unsigned long)st.st_ino, seq);
    }
  }
  fclose(log);
}

/* For a program that loads the library itself (the crash loop): the calls of `kind` so far, and
 * a kill just before the Nth call of `kind` from now on. */
long dorv_kill_point_count(int kind) { return kind >= 0 && kind < kKinds ? counts[kind] : 0; }
void dorv_kill_point_arm(int kind, long n) {
  chosen = kind;
  target = kind >= 0 && kind < kKinds ? counts[kind] + n : 0;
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
  recordSync(fd);
  return real(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  step(kSync);
  recordSync(fd);
  return real(fd);
}
