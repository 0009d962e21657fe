/* Preloaded after the sanitizer runtimes into every interpreter of the sanitized test
 * run (scripts/test-sanitized.sh builds it for the runtime it preloads).
 *
 * 1. This compiler's AddressSanitizer runtime does not hold its allocator across
 *    fork(); later runtimes do. A thread that forks while another thread is inside
 *    malloc leaves the child a lock that nobody will release, and a child that
 *    allocates before it execs hangs there for good: the .NET runtime's process
 *    start lists /proc/self/fd with opendir() in the child, so now and then a solve
 *    on a busy Dask worker never got its solver program started. The handlers below
 *    take the allocator's and the stack depot's locks around fork, as later runtimes
 *    do themselves. Those functions are internal to the runtime: their offsets are
 *    read from its symbol table at build time (BRC_* below), for that very file.
 *
 * 2. The runtimes belong to the interpreters only. Preloaded into the programs an
 *    interpreter starts (the solvers' sh, rm, ps, ip) they hang some of them at
 *    start-up, in glibc's textdomain(). LD_PRELOAD is taken out of this process's
 *    environment; interpreters started as sys.executable get it back from the
 *    wrapper that test-sanitized.sh writes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(BRC_RUNTIME) || !defined(BRC_PRELOAD) || !defined(BRC_LOCK_ALLOCATOR) || \
    !defined(BRC_UNLOCK_ALLOCATOR) || !defined(BRC_LOCK_DEPOT) || !defined(BRC_UNLOCK_DEPOT)
#error "built by scripts/test-sanitized.sh, which defines the runtime's path and offsets"
#endif

typedef void (*internal_fn)(void);
static internal_fn lock_allocator, unlock_allocator, lock_depot, unlock_depot;

static void before_fork(void) {
    lock_allocator();
    lock_depot();
}

static void after_fork(void) {
    unlock_depot();
    unlock_allocator();
}

__attribute__((constructor)) static void set_up(void) {
    Dl_info info;
    void *anchor = dlsym(RTLD_DEFAULT, "__asan_init");
    char where[4096];
    if (anchor == NULL || dladdr(anchor, &info) == 0 || info.dli_fname == NULL ||
        realpath(info.dli_fname, where) == NULL || strcmp(where, BRC_RUNTIME) != 0) {
        /* Offsets of another file would call into the middle of something else. */
        fprintf(stderr, "sanitizer shim: the preloaded runtime is not %s\n", BRC_RUNTIME);
        abort();
    }
    char *base = (char *)info.dli_fbase;
    lock_allocator = (internal_fn)(base + BRC_LOCK_ALLOCATOR);
    unlock_allocator = (internal_fn)(base + BRC_UNLOCK_ALLOCATOR);
    lock_depot = (internal_fn)(base + BRC_LOCK_DEPOT);
    unlock_depot = (internal_fn)(base + BRC_UNLOCK_DEPOT);
    pthread_atfork(before_fork, after_fork, after_fork);

    const char *preload = getenv("LD_PRELOAD");
    if (preload != NULL && strcmp(preload, BRC_PRELOAD) == 0)
        unsetenv("LD_PRELOAD");
}
