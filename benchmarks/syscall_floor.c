/* The kernel's part of the listing, removal and copy workloads of ratios.py, timed
 * with nothing else around it: the least any implementation of them can cost on
 * this machine.
 *
 *   syscall_floor list DIR TIMES PASSES
 *       best of PASSES passes, each reading the listing of DIR TIMES times
 *       (getdents64, every name looked at);
 *   syscall_floor remove DIR
 *       removes the tree DIR by descriptor (openat without following links,
 *       getdents64, unlinkat), as a safe removal must, and times it;
 *   syscall_floor copy SRC DST
 *       copies the tree SRC (folders and regular files only) to DST, which must
 *       not exist, and times it. Everything by descriptor, relative to the
 *       folder's own: per folder mkdirat, two openat, getdents64 until it is
 *       empty, and the metadata a copy keeps (fstat, flistxattr, futimens,
 *       fchmod) once the folder is filled; per file openat, fstat, openat with
 *       O_CREAT, copy_file_range of the size fstat gave (one call when nothing
 *       is short), flistxattr, futimens, fchmod and the two closes. The attributes
 *       are copied when there are any. A copy that trusts the size it was told,
 *       copies in the kernel and stamps by descriptor: fewer calls than any copy
 *       that keeps times, modes and attributes can make. The entries of SRC are
 *       shared out among as many threads as the process may run on CPUs, since
 *       copies of separate folders do not wait on each other in the kernel.
 *
 * Prints the seconds. Linux only; the runner leaves the column empty elsewhere. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

struct entry64 {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

static _Thread_local char buffer[1 << 16];

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int dot_or_dotdot(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

static long list_once(const char *dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        perror(dir);
        exit(1);
    }
    long seen = 0, got;
    while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < got;) {
            struct entry64 *e = (struct entry64 *)(buffer + at);
            seen += e->name[0] != '.';
            at += e->reclen;
        }
    }
    close(fd);
    return seen;
}

/* Entries of the folder open at fd, read in full before any is removed (removing
 * while reading may skip entries). */
static char *read_names(int fd, size_t *size) {
    size_t used = 0, room = 1 << 16;
    char *names = malloc(room);
    long got;
    while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < got;) {
            struct entry64 *e = (struct entry64 *)(buffer + at);
            at += e->reclen;
            if (dot_or_dotdot(e->name)) {
                continue;
            }
            size_t len = strlen(e->name) + 2;
            if (used + len > room) {
                room *= 2;
                names = realloc(names, room);
            }
            names[used] = (char)(e->type == 4 /* DT_DIR */);
            memcpy(names + used + 1, e->name, len - 1);
            used += len;
        }
    }
    *size = used;
    return names;
}

/* The entry at `*at` of what read_names gave (a folder flag, then the name), `*at`
 * moved past it; NULL once `size` is reached. */
static const char *next_name(const char *names, size_t size, size_t *at, int *is_dir) {
    if (*at >= size) {
        return NULL;
    }
    const char *name = names + *at + 1;
    *is_dir = names[*at];
    *at += strlen(name) + 2;
    return name;
}

static void remove_tree(int fd) {
    size_t size;
    char *names = read_names(fd, &size);
    const char *name;
    int is_dir;
    for (size_t at = 0; (name = next_name(names, size, &at, &is_dir)) != NULL;) {
        if (is_dir) {
            int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                perror(name);
                exit(1);
            }
            remove_tree(sub);
            close(sub);
        }
        if (unlinkat(fd, name, is_dir ? AT_REMOVEDIR : 0) != 0) {
            perror(name);
            exit(1);
        }
    }
    free(names);
}

static void fail(const char *what) {
    perror(what);
    exit(1);
}

/* Attributes, times and mode of `in` given to `out`, times and mode last. */
static void keep_metadata(int in, int out, const struct stat *st, const char *name) {
    static _Thread_local char list[1 << 16], value[1 << 16];
    ssize_t size = flistxattr(in, list, sizeof list);
    for (ssize_t at = 0; at > -1 && at < size; at += (ssize_t)strlen(list + at) + 1) {
        ssize_t got = fgetxattr(in, list + at, value, sizeof value);
        if (got >= 0 && fsetxattr(out, list + at, value, (size_t)got, 0) != 0) {
            fail(name);
        }
    }
    const struct timespec times[2] = {st->st_atim, st->st_mtim};
    if (futimens(out, times) != 0 || fchmod(out, st->st_mode & 07777) != 0) {
        fail(name);
    }
}

/* The folder's own metadata, once it is filled. */
static void keep_folder_metadata(int src_dir, int dst_dir) {
    struct stat st;
    if (fstat(src_dir, &st) != 0) {
        fail("fstat");
    }
    keep_metadata(src_dir, dst_dir, &st, "folder");
}

static void copy_file(int src_dir, int dst_dir, const char *name) {
    int in = openat(src_dir, name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        fail(name);
    }
    int out = openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        fail(name);
    }
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
        if (n < 0) {
            fail(name);
        }
        if (n == 0) {
            break;
        }
        left -= n;
    }
    keep_metadata(in, out, &st, name);
    close(out);
    close(in);
}

static void copy_entry(int src_dir, int dst_dir, int is_dir, const char *name);

/* The folder open at src_dir copied into the new, empty folder open at dst_dir. */
static void copy_tree(int src_dir, int dst_dir) {
    size_t size;
    char *names = read_names(src_dir, &size);
    const char *name;
    int is_dir;
    for (size_t at = 0; (name = next_name(names, size, &at, &is_dir)) != NULL;) {
        copy_entry(src_dir, dst_dir, is_dir, name);
    }
    free(names);
    keep_folder_metadata(src_dir, dst_dir);
}

/* The entries of the top folder, claimed one at a time by the copying threads. */
struct top {
    int src_dir, dst_dir;
    char *names;
    size_t *starts;
    size_t count;
    atomic_size_t next;
};

static void copy_entry(int src_dir, int dst_dir, int is_dir, const char *name) {
    if (!is_dir) {
        copy_file(src_dir, dst_dir, name);
        return;
    }
    if (mkdirat(dst_dir, name, 0777) != 0) {
        fail(name);
    }
    int in = openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int out = openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (in < 0 || out < 0) {
        fail(name);
    }
    copy_tree(in, out);
    close(out);
    close(in);
}

static void *copy_share(void *argument) {
    struct top *top = argument;
    for (size_t i; (i = atomic_fetch_add(&top->next, 1)) < top->count;) {
        const char *entry = top->names + top->starts[i];
        copy_entry(top->src_dir, top->dst_dir, entry[0], entry + 1);
    }
    return NULL;
}

static void copy_top(int src_dir, int dst_dir) {
    struct top top = {.src_dir = src_dir, .dst_dir = dst_dir};
    size_t size;
    top.names = read_names(src_dir, &size);
    top.starts = malloc((size / 2 + 1) * sizeof *top.starts);
    int is_dir;
    for (size_t at = 0, start = 0; next_name(top.names, size, &at, &is_dir) != NULL; start = at) {
        top.starts[top.count++] = start;
    }
    cpu_set_t cpus;
    int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    threads = threads < (int)top.count ? threads : (int)top.count;
    pthread_t helpers[CPU_SETSIZE];
    for (int t = 1; t < threads; ++t) {
        if (pthread_create(&helpers[t], NULL, copy_share, &top) != 0) {
            fail("pthread_create");
        }
    }
    copy_share(&top);
    for (int t = 1; t < threads; ++t) {
        pthread_join(helpers[t], NULL);
    }
    free(top.starts);
    free(top.names);
    keep_folder_metadata(src_dir, dst_dir);
}

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "list") == 0) {
        int times = atoi(argv[3]), passes = atoi(argv[4]);
        double best = 1e30;
        for (int p = 0; p < passes; ++p) {
            double start = now();
            for (int t = 0; t < times; ++t) {
                list_once(argv[2]);
            }
            double took = now() - start;
            best = took < best ? took : best;
        }
        printf("%.9f\n", best);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "remove") == 0) {
        double start = now();
        int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            perror(argv[2]);
            return 1;
        }
        remove_tree(fd);
        close(fd);
        if (rmdir(argv[2]) != 0) {
            perror(argv[2]);
            return 1;
        }
        printf("%.9f\n", now() - start);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "copy") == 0) {
        double start = now();
        int in = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (in < 0 || mkdir(argv[3], 0777) != 0) {
            fail(argv[2]);
        }
        int out = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (out < 0) {
            fail(argv[3]);
        }
        copy_top(in, out);
        close(out);
        close(in);
        printf("%.9f\n", now() - start);
        return 0;
    }
    fprintf(stderr, "usage: syscall_floor list DIR TIMES PASSES | remove DIR | copy SRC DST\n");
    return 2;
}
