/* A card that fails to read, and a file changed or replaced while it is read, for the programs'
 * tests: loaded with LD_PRELOAD, it stands between a program and the C library's read and open
 * calls (read, pread, readv, preadv, open, openat and their 64-bit names) on one file, the file
 * named by READ_SHIM_FILE when the program starts (found by device and inode, under any name or
 * descriptor).
 *
 *   READ_SHIM_EIO=FROM-TO   a read of a byte in [FROM, TO) fails with EIO, as a bad sector does:
 *                           a read that starts before FROM gets the bytes up to it, a short read.
 *   READ_SHIM_ZERO=AT[:K]   a read at byte AT hands out no bytes (returns 0, as at the file's
 *                           end), as a card's driver may answer under concurrent reads: every such
 *                           read, or with K the first K of them only (then they read). A read that
 *                           starts before AT gets the bytes up to it, a short read.
 *   READ_SHIM_CUT=AT:SIZE   the first read of byte AT first cuts the file to SIZE bytes, as
 *                           another program truncating it at that moment would.
 *   READ_SHIM_OVER=AT:PATH  the first read of byte AT first writes PATH's bytes over the file in
 *                           place (its size then PATH's), as `cp PATH FILE` would.
 *   READ_SHIM_OPEN=ERRNO    an open of the file on any thread but the process's first fails with
 *                           that error (a number: 5 EIO, 24 EMFILE), as a card or a limit
 *                           would refuse a decoder that opens it on a thread of its own.
 *   READ_SHIM_TOUCH=AT:WHAT the first read of byte AT first moves the file's time of modification a
 *                           second on, as `touch` does (bytes unchanged), for WHAT "mtime"; for
 *                           "atime" it reads the whole file through a descriptor of its own
 *                           instead, as another program (a backup tool) does.
 *   READ_SHIM_RENAME=AT:PATH the first read of byte AT first renames PATH over the file's name, as
 *                           a sync tool puts a new version in place (`mv PATH FILE`): what is open
 *                           stays the file, what is opened by its name from then on is PATH's. An
 *                           empty PATH removes the name instead (`rm FILE`).
 *   READ_SHIM_SWAP=N:PATH   the same rename, made by the Nth open of the file by a name (the
 *                           process's, on any thread, counted from 1) just before it opens.
 *   READ_SHIM_OPENS=LIST    each open of the file by a name adds a line to the file LIST, which is
 *                           how a test counts the opens a run makes.
 *   READ_SHIM_OPEN_AT=N:ERRNO the Nth open of the file's name fails with that error (a number), as a
 *                           card, a limit or a file removed a moment before would fail it; with
 *                           N-:ERRNO every open from the Nth on does, as a card that has stopped
 *                           reading. The opens of its name are counted from 1 whatever file the name
 *                           leads to then (the last part of READ_SHIM_FILE, under any folder); in a
 *                           run that changes nothing they are the opens READ_SHIM_OPENS lists.
 *   READ_SHIM_RUN=N:COMMAND runs COMMAND (with /bin/sh, in the program's folder, without this shim)
 *   READ_SHIM_RUN2=N:COMMAND  and waits for it, just before the Nth open of the file's name (counted
 *                           as for READ_SHIM_OPEN_AT): another program that changes, replaces or only
 *                           reads the file at that moment.
 *
 * Built without the sanitizers so that it loads into any process; in a sanitized build the
 * sanitizer's runtime is preloaded before it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static dev_t gDev;
static ino_t gIno;
static int gActive;
static uint64_t gFailFrom, gFailTo;
static uint64_t gZeroAt = UINT64_MAX;
static long gZerosLeft = -1; /* reads still to answer with 0 (-1: every one) */
static uint64_t gChangeAt = UINT64_MAX;
static int gCut;  /* 1: cut to gCutSize; 2: written over with gOver's bytes; 3: touched; 4: renamed over */
static uint64_t gCutSize;
static char gOver[4096];
static int gChanged;

static int gOpenErrno;
static long gSwapAt;  /* the open that renames gSwap over the file (0: none) */
static char gSwap[4096];
static long gOpens;  /* opens of the file by a name so far */

/* Opens of the file's name (whatever it leads to), the open that fails and the commands to run. */
static const char* gName;
static long gNamed;
static long gFailAt;
static int gFailOn; /* every open from gFailAt on fails */
static int gFailErrno;
static long gRunAt[2];
static char gRun[2][4096];

static ssize_t (*realRead)(int, void*, size_t);
static int (*realOpen)(const char*, int, ...);
static int (*realOpenat)(int, const char*, int, ...);
static ssize_t (*realPread)(int, void*, size_t, off_t);
static ssize_t (*realReadv)(int, const struct iovec*, int);
static ssize_t (*realPreadv)(int, const struct iovec*, int, off_t);

__attribute__((constructor)) static void setUp(void) {
    realRead = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    realPread = (ssize_t(*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    realReadv = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "readv");
    realPreadv = (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "preadv");
    realOpen = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    realOpenat = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    const char* file = getenv("READ_SHIM_FILE");
    struct stat st;
    if (!file || stat(file, &st) != 0) return;
    gDev = st.st_dev;
    gIno = st.st_ino;
    gActive = 1;
    const char* refuse = getenv("READ_SHIM_OPEN");
    if (refuse) gOpenErrno = atoi(refuse);
    gName = strrchr(file, '/') ? strrchr(file, '/') + 1 : file;
    const char* failAt = getenv("READ_SHIM_OPEN_AT");
    if (failAt && sscanf(failAt, "%ld-:%d", &gFailAt, &gFailErrno) == 2)
        gFailOn = 1;
    else if (failAt && sscanf(failAt, "%ld:%d", &gFailAt, &gFailErrno) != 2)
        gFailAt = 0;
    const char* runs[2] = {getenv("READ_SHIM_RUN"), getenv("READ_SHIM_RUN2")};
    for (int k = 0; k < 2; ++k) {
        int runTaken = 0;
        if (runs[k] && sscanf(runs[k], "%ld:%n", &gRunAt[k], &runTaken) == 1 && runTaken > 0)
            snprintf(gRun[k], sizeof(gRun[k]), "%s", runs[k] + runTaken);
        else
            gRunAt[k] = 0;
    }
    const char* eio = getenv("READ_SHIM_EIO");
    unsigned long long from = 0, to = 0;
    if (eio && sscanf(eio, "%llu-%llu", &from, &to) == 2) gFailFrom = from, gFailTo = to;
    const char* zero = getenv("READ_SHIM_ZERO");
    unsigned long long zeroAt = 0;
    long zeros = 0;
    const int zeroFields = zero ? sscanf(zero, "%llu:%ld", &zeroAt, &zeros) : 0;
    if (zeroFields >= 1) gZeroAt = zeroAt;
    if (zeroFields == 2) gZerosLeft = zeros;
    const char* cut = getenv("READ_SHIM_CUT");
    const char* over = getenv("READ_SHIM_OVER");
    const char* touch = getenv("READ_SHIM_TOUCH");
    const char* renamed = getenv("READ_SHIM_RENAME");
    const char* swap = getenv("READ_SHIM_SWAP");
    long swapAt = 0;
    int swapTaken = 0;
    if (swap && sscanf(swap, "%ld:%n", &swapAt, &swapTaken) == 1 && swapTaken > 0 && swapAt > 0) {
        gSwapAt = swapAt;
        snprintf(gSwap, sizeof(gSwap), "%s", swap + swapTaken);
    }
    unsigned long long at = 0, size = 0;
    int taken = 0;
    if (cut && sscanf(cut, "%llu:%llu", &at, &size) == 2) {
        gChangeAt = at, gCutSize = size, gCut = 1;
    } else if (over && sscanf(over, "%llu:%n", &at, &taken) == 1 && taken > 0) {
        gChangeAt = at, gCut = 2;
        snprintf(gOver, sizeof(gOver), "%s", over + taken);
    } else if (touch && sscanf(touch, "%llu:%n", &at, &taken) == 1 && taken > 0) {
        gChangeAt = at, gCut = 3;
        snprintf(gOver, sizeof(gOver), "%s", touch + taken);
    } else if (renamed && sscanf(renamed, "%llu:%n", &at, &taken) == 1 && taken > 0) {
        gChangeAt = at, gCut = 4;
        snprintf(gOver, sizeof(gOver), "%s", renamed + taken);
    }
}

/* Whether fd is the file, and its offset for a read at the current position (off < 0). */
static int isTheFile(int fd, off_t* off) {
    struct stat st;
    if (!gActive || fstat(fd, &st) != 0 || st.st_dev != gDev || st.st_ino != gIno) return 0;
    if (*off < 0) *off = lseek(fd, 0, SEEK_CUR);
    return *off >= 0;
}

static void changeTheFile(void) {
    if (__atomic_exchange_n(&gChanged, 1, __ATOMIC_SEQ_CST)) return;
    const char* file = getenv("READ_SHIM_FILE");
    if (gCut == 1) {
        if (truncate(file, (off_t)gCutSize) != 0) perror("read shim: truncate");
        return;
    }
    if (gCut == 3 && strcmp(gOver, "mtime") != 0) {
        /* A read by another program: it moves the time of access alone (where the mount lets it),
         * never the time of status change, which setting the time of access by hand would. */
        char buf[65536];
        const int fd = realOpen(file, O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && realRead(fd, buf, sizeof(buf)) > 0) {
        }
        if (fd < 0) perror("read shim: read");
        if (fd >= 0) close(fd);
        return;
    }
    if (gCut == 3) {
        struct stat st;
        if (stat(file, &st) != 0) return;
        struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        times[1].tv_sec += 1;
        if (utimensat(AT_FDCWD, file, times, 0) != 0) perror("read shim: utimensat");
        return;
    }
    if (gCut == 4) {
        if (gOver[0] ? rename(gOver, file) != 0 : unlink(file) != 0) perror("read shim: rename");
        return;
    }
    const int from = open(gOver, O_RDONLY | O_CLOEXEC);
    const int to = open(file, O_WRONLY | O_TRUNC | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (from >= 0 && to >= 0 && (n = realRead(from, buf, sizeof(buf))) > 0)
        if (write(to, buf, (size_t)n) != n) break;
    if (from < 0 || to < 0) perror("read shim: copy over");
    if (from >= 0) close(from);
    if (to >= 0) close(to);
}

/* Whether a read at byte AT (READ_SHIM_ZERO) hands out no bytes, counting it. */
static int readsZero(void) {
    long left = __atomic_load_n(&gZerosLeft, __ATOMIC_SEQ_CST);
    if (left < 0) return 1;
    while (left > 0 &&
           !__atomic_compare_exchange_n(&gZerosLeft, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return left > 0;
}

/* How many of n bytes at off may be read: n, fewer (up to the failing range), 0 (READ_SHIM_ZERO)
 * or -1 (EIO). */
static ssize_t allowed(int fd, off_t off, size_t n) {
    if (!isTheFile(fd, &off) || n == 0) return (ssize_t)n;
    const uint64_t start = (uint64_t)off, end = start + n;
    if (gCut && !gChanged && start <= gChangeAt && gChangeAt < end) changeTheFile();
    if (start <= gZeroAt && gZeroAt < end && __atomic_load_n(&gZerosLeft, __ATOMIC_SEQ_CST) != 0) {
        if (start < gZeroAt) return (ssize_t)(gZeroAt - start);
        if (readsZero()) return 0;
    }
    if (gFailTo > gFailFrom && start < gFailTo && end > gFailFrom) {
        if (start >= gFailFrom) {
            if (getenv("READ_SHIM_TRACE")) fprintf(stderr, "read shim: EIO for %llu bytes at %llu\n", (unsigned long long)n, (unsigned long long)start);
            errno = EIO;
            return -1;
        }
        return (ssize_t)(gFailFrom - start);
    }
    return (ssize_t)n;
}

static size_t total(const struct iovec* iov, int count) {
    size_t n = 0;
    for (int i = 0; i < count; ++i) n += iov[i].iov_len;
    return n;
}

ssize_t read(int fd, void* buf, size_t n) {
    const ssize_t ok = allowed(fd, -1, n);
    return ok < 0 ? -1 : realRead(fd, buf, (size_t)ok);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    const ssize_t ok = allowed(fd, off, n);
    return ok < 0 ? -1 : realPread(fd, buf, (size_t)ok, off);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t off) { return pread(fd, buf, n, off); }

/* A vector read that may not read all: read into the first buffers only, as far as allowed. */
static ssize_t vectorRead(int fd, const struct iovec* iov, int count, off_t off) {
    const ssize_t ok = allowed(fd, off, total(iov, count));
    if (ok < 0) return -1;
    if ((size_t)ok == total(iov, count)) return off < 0 ? realReadv(fd, iov, count) : realPreadv(fd, iov, count, off);
    struct iovec part[64];
    int used = 0;
    for (size_t left = (size_t)ok; used < count && used < 64 && left > 0; ++used) {
        part[used] = iov[used];
        if (part[used].iov_len > left) part[used].iov_len = left;
        left -= part[used].iov_len;
    }
    if (used == 0) return 0;
    return off < 0 ? realReadv(fd, part, used) : realPreadv(fd, part, used, off);
}

ssize_t readv(int fd, const struct iovec* iov, int count) { return vectorRead(fd, iov, count, -1); }
ssize_t preadv(int fd, const struct iovec* iov, int count, off_t off) { return vectorRead(fd, iov, count, off); }
ssize_t preadv64(int fd, const struct iovec* iov, int count, off_t off) { return vectorRead(fd, iov, count, off); }

/* Whether an open of `path` (from the folder open on `dir`) is to be refused: the file, on a thread
 * other than the process's first. */
static int refusedOpen(int dir, const char* path) {
    struct stat st;
    if (!gActive || gOpenErrno <= 0 || gettid() == getpid()) return 0;
    if (fstatat(dir, path, &st, 0) != 0 || st.st_dev != gDev || st.st_ino != gIno) return 0;
    errno = gOpenErrno;
    return 1;
}

/* Counts an open of `path` (from the folder open on `dir`) that names the file, and makes the swap
 * at the open READ_SHIM_SWAP names, before the open goes on. */
static void noteOpen(int dir, const char* path) {
    struct stat st;
    if (!gActive || (gSwapAt == 0 && !getenv("READ_SHIM_OPENS"))) return;
    if (fstatat(dir, path, &st, 0) != 0 || st.st_dev != gDev || st.st_ino != gIno) return;
    const long n = __atomic_add_fetch(&gOpens, 1, __ATOMIC_SEQ_CST);
    const char* list = getenv("READ_SHIM_OPENS");
    if (list) {
        const int fd = realOpen(list, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, "open\n", 5) != 5) perror("read shim: open list");
            close(fd);
        }
    }
    if (n == gSwapAt && rename(gSwap, getenv("READ_SHIM_FILE")) != 0) perror("read shim: swap");
}

extern char** environ;

/* Runs `command` with /bin/sh and waits for it, with the environment less this shim's variables
 * (its opens of the file are its own, and a shim loaded into it would count them). */
static void runCommand(const char* command) {
    static char* env[1024];
    int n = 0;
    for (char** e = environ; *e && n < 1023; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "READ_SHIM_", 10) != 0) env[n++] = *e;
    env[n] = NULL;
    char* argv[] = {"sh", "-c", (char*)command, NULL};
    const pid_t child = fork();
    if (child == 0) {
        execve("/bin/sh", argv, env);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "read shim: the command failed: %s\n", command);
}

/* Counts an open of the file's name, runs the commands due at it and tells whether it is to fail
 * (errno set then). */
static int namedOpenFails(const char* path) {
    if (!gActive || (gFailAt == 0 && gRunAt[0] == 0 && gRunAt[1] == 0) || !path) return 0;
    const char* last = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
    if (strcmp(last, gName) != 0) return 0;
    /* One open at a time is counted and has its command run, so that the commands run in the order
     * of their opens, each whole before the next open is counted, whatever threads open the file. */
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&lock);
    const long n = ++gNamed;
    for (int k = 0; k < 2; ++k)
        if (n == gRunAt[k]) runCommand(gRun[k]);
    pthread_mutex_unlock(&lock);
    if (gFailAt == 0 || (gFailOn ? n < gFailAt : n != gFailAt)) return 0;
    errno = gFailErrno;
    return 1;
}

static mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    if (refusedOpen(AT_FDCWD, path) || namedOpenFails(path)) return -1;
    noteOpen(AT_FDCWD, path);
    return realOpen(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    if (refusedOpen(AT_FDCWD, path) || namedOpenFails(path)) return -1;
    noteOpen(AT_FDCWD, path);
    return realOpen(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    if (refusedOpen(dir, path) || namedOpenFails(path)) return -1;
    noteOpen(dir, path);
    return realOpenat(dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    if (refusedOpen(dir, path) || namedOpenFails(path)) return -1;
    noteOpen(dir, path);
    return realOpenat(dir, path, flags, mode);
}
