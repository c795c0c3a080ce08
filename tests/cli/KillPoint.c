/* Preloaded into kestrup-cli by the crash tests: counts every call that changes a file or a
   folder (a write to a file, a copy, a cut, a sync, a rename, a link, a removal, a creation)
   and kills the process with SIGKILL just before call number KESTRUP_KILL_AT (from 1). Run with
   1, 2, 3, ... until the program ends by itself, the tests see the folder as a kill -9 leaves
   it between any two steps, in the same order every time, without a clock.
   copy_file_range copies at most KillPointCopyStep bytes a call, as the kernel may: a long
   copy then has kill points inside it too. With KESTRUP_REFUSE_EXCHANGE set, renameat2 refuses
   RENAME_EXCHANGE as a file system without it does (EINVAL). */
#define _GNU_SOURCE
/* The calls below are defined here, not wrapped by the checked versions of the headers. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h> /* renameat2, RENAME_EXCHANGE */
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { KillPointCopyStep = 65536 };

static atomic_long CallsSeen;

static void BeforeChange(void)
{
    static long killAt = -1;
    if (killAt < 0) {
        const char* text = getenv("KESTRUP_KILL_AT");
        killAt = text ? atol(text) : 0;
    }
    if (atomic_fetch_add(&CallsSeen, 1) + 1 == killAt)
        kill(getpid(), SIGKILL);
}

/* Writes to the standard streams are the test's own record, not the folder's. */
static int IsFileOfTheFolder(int fd)
{
    struct stat st;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* data, size_t count)
{
    if (IsFileOfTheFolder(fd))
        BeforeChange();
    return NEXT(write)(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    BeforeChange();
    return NEXT(pwrite)(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset)
{
    BeforeChange();
    return NEXT(pwrite64)(fd, data, count, offset);
}

ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t count, unsigned int flags)
{
    BeforeChange();
    return NEXT(copy_file_range)(in, inAt, out, outAt, count < KillPointCopyStep ? count : KillPointCopyStep, flags);
}

int ftruncate(int fd, off_t length)
{
    BeforeChange();
    return NEXT(ftruncate)(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    BeforeChange();
    return NEXT(ftruncate64)(fd, length);
}

int fsync(int fd)
{
    BeforeChange();
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    BeforeChange();
    return NEXT(fdatasync)(fd);
}

int rename(const char* from, const char* to)
{
    BeforeChange();
    return NEXT(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    BeforeChange();
    return NEXT(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    BeforeChange();
    if ((flags & RENAME_EXCHANGE) && getenv("KESTRUP_REFUSE_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    BeforeChange();
    return NEXT(linkat)(fromDir, from, toDir, to, flags);
}

int unlinkat(int dir, const char* name, int flags)
{
    BeforeChange();
    return NEXT(unlinkat)(dir, name, flags);
}

int unlink(const char* name)
{
    BeforeChange();
    return NEXT(unlink)(name);
}

int mkdirat(int dir, const char* name, mode_t mode)
{
    BeforeChange();
    return NEXT(mkdirat)(dir, name, mode);
}

int mkdir(const char* name, mode_t mode)
{
    BeforeChange();
    return NEXT(mkdir)(name, mode);
}

/* Opening changes the folder only when it may create or empty a file. */
static mode_t ModeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

static void BeforeOpen(int flags)
{
    if (flags & (O_CREAT | O_TMPFILE | O_TRUNC))
        BeforeChange();
}

/* Each open call, in the folder's form (dir, name) and in the plain one (name). */
#define OPEN_CALL(call, params, names)                                                                                 \
    int call params                                                                                                    \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        const mode_t mode = ModeOf(flags, args);                                                                       \
        va_end(args);                                                                                                  \
        BeforeOpen(flags);                                                                                             \
        return NEXT(call) names;                                                                                       \
    }

OPEN_CALL(openat, (int dir, const char* name, int flags, ...), (dir, name, flags, mode))
OPEN_CALL(openat64, (int dir, const char* name, int flags, ...), (dir, name, flags, mode))
OPEN_CALL(open, (const char* name, int flags, ...), (name, flags, mode))
OPEN_CALL(open64, (const char* name, int flags, ...), (name, flags, mode))
