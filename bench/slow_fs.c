// A pass-through FUSE file system that waits a fixed time before every operation that a
// slow disk makes wait: creating, opening, renaming, linking, removing, reading, writing,
// flushing, syncing. Used by bench/live_stall.sh as the output folder of a live capture
// (built by it with: cc -O2 slow_fs.c $(pkg-config --cflags --libs fuse3)).
//
//   slow_fs ROOT MOUNTPOINT DELAY_MS [writeback] [fuse options, e.g. -f]
//
// Without "writeback" every write() waits DELAY_MS in the caller, as on a disk mounted
// with -o sync. With it the kernel's page cache takes the writes and passes them on later,
// as for an ordinary block device: only name operations (create, rename, ...) and the
// dirty-page throttling of the writes that queue up behind the slow device make the
// writer wait. Attribute and name lookups are answered at once and cached.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int root_fd = -1;
static long delay_ms;
static int writeback;

static void wait_delay(void)
{
    struct timespec t = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Paths arrive as "/a/b"; relative to root_fd they are "a/b" ("." for the root).
static const char* rel(const char* path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    // Large writes: fewer waits per MiB, as a block device merges requests.
    conn->max_write = 1 << 20;
    cfg->use_ino = 0;
    cfg->entry_timeout = 60;
    cfg->attr_timeout = 60;
    cfg->negative_timeout = 0;
    if (writeback && (conn->capable & FUSE_CAP_WRITEBACK_CACHE))
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    int r = fi ? fstat((int)fi->fh, st) : fstatat(root_fd, rel(path), st, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_access(const char* path, int mask)
{
    return faccessat(root_fd, rel(path), mask, 0) == 0 ? 0 : -errno;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags)
{
    (void)offset, (void)fi, (void)flags;
    int fd = openat(root_fd, rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -errno;
    }
    for (struct dirent* e; (e = readdir(d)) != NULL;)
        if (fill(buf, e->d_name, NULL, 0, 0))
            break;
    closedir(d);
    return 0;
}

static int fs_mkdir(const char* path, mode_t mode)
{
    wait_delay();
    return mkdirat(root_fd, rel(path), mode) == 0 ? 0 : -errno;
}

static int fs_unlink(const char* path)
{
    wait_delay();
    return unlinkat(root_fd, rel(path), 0) == 0 ? 0 : -errno;
}

static int fs_rmdir(const char* path)
{
    wait_delay();
    return unlinkat(root_fd, rel(path), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

static int fs_rename(const char* from, const char* to, unsigned int flags)
{
    wait_delay();
    return renameat2(root_fd, rel(from), root_fd, rel(to), flags) == 0 ? 0 : -errno;
}

static int fs_link(const char* from, const char* to)
{
    wait_delay();
    return linkat(root_fd, rel(from), root_fd, rel(to), 0) == 0 ? 0 : -errno;
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    int r = fi ? fchmod((int)fi->fh, mode) : fchmodat(root_fd, rel(path), mode, 0);
    return r == 0 ? 0 : -errno;
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    int r = fi ? fchown((int)fi->fh, uid, gid) : fchownat(root_fd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    wait_delay();
    if (fi)
        return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    int fd = openat(root_fd, rel(path), O_WRONLY);
    if (fd < 0)
        return -errno;
    int r = ftruncate(fd, size) == 0 ? 0 : -errno;
    close(fd);
    return r;
}

static int fs_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi)
{
    int r = fi ? futimens((int)fi->fh, tv) : utimensat(root_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

// With the writeback cache the kernel may read a file opened only for writing: open it
// for reading and writing then.
static int open_flags(int flags)
{
    if (writeback && (flags & O_ACCMODE) == O_WRONLY)
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (writeback)
        flags &= ~O_APPEND;
    return flags;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    wait_delay();
    int fd = openat(root_fd, rel(path), open_flags(fi->flags) | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi)
{
    wait_delay();
    int fd = openat(root_fd, rel(path), open_flags(fi->flags));
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    wait_delay();
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    wait_delay();
    ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_statfs(const char* path, struct statvfs* st)
{
    (void)path;
    return fstatvfs(root_fd, st) == 0 ? 0 : -errno;
}

static int fs_flush(const char* path, struct fuse_file_info* fi)
{
    (void)path, (void)fi;
    wait_delay();
    return 0;
}

static int fs_release(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)path;
    wait_delay();
    int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r == 0 ? 0 : -errno;
}

static const struct fuse_operations ops = {
    .init = fs_init,
    .getattr = fs_getattr,
    .access = fs_access,
    .readdir = fs_readdir,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .utimens = fs_utimens,
    .create = fs_create,
    .open = fs_open,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
};

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROOT MOUNTPOINT DELAY_MS [writeback] [fuse options]\n", argv[0]);
        return 2;
    }
    root_fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (root_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    delay_ms = strtol(argv[3], NULL, 10);
    int first = 4;
    if (argc > 4 && strcmp(argv[4], "writeback") == 0) {
        writeback = 1;
        first = 5;
    }
    char* args[64];
    int n = 0;
    args[n++] = argv[0];
    args[n++] = argv[2];
    for (int i = first; i < argc && n < 63; ++i)
        args[n++] = argv[i];
    args[n] = NULL;
    umask(0);
    return fuse_main(n, args, &ops, NULL);
}
