/* The kernel's part of two workloads of ratios.py, timed with nothing else around it:
 * the least any implementation of them can cost on this machine.
 *
 *   syscall_floor list DIR TIMES PASSES
 *       best of PASSES passes, each reading the listing of DIR TIMES times
 *       (getdents64, every name looked at);
 *   syscall_floor remove DIR
 *       removes the tree DIR by descriptor (openat without following links,
 *       getdents64, unlinkat), as a safe removal must, and times it.
 *
 * Prints the seconds. Linux only; the runner leaves the column empty elsewhere. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct entry64 {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

static char buffer[1 << 16];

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

static void remove_tree(int fd) {
    size_t size;
    char *names = read_names(fd, &size);
    for (size_t at = 0; at < size;) {
        int is_dir = names[at];
        const char *name = names + at + 1;
        at += strlen(name) + 2;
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
    fprintf(stderr, "usage: syscall_floor list DIR TIMES PASSES | remove DIR\n");
    return 2;
}
