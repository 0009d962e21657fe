#include "session.hpp"
#include "util/native_files.hpp"
#include "util/originals.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/native_posix.hpp"

// shutil.copytree(src, dst, dirs_exist_ok=True) with copy2 for each file, followed
// step by step: the walk, the folders (made and stamped by the standard functions
// themselves), the error list and the audit events are the standard library's.
// Only the copy of an ordinary regular file into a place where nothing exists yet
// is native; every other entry (links, special files, names in the way) is handed
// to the standard function that the walk would call for it.
namespace brc::native {

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;                        // open(src, 'rb')
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;   // open(dst, 'wb')
// Larger copies let other threads run meanwhile.
constexpr off_t kReleaseAbove = 256 * 1024;

PyObject *path_text(PyObject *base, PyObject *name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(base);
    if (length == 0 || PyUnicode_READ_CHAR(base, length - 1) == '/') {
        return PyUnicode_Concat(base, name);
    }
    return PyUnicode_FromFormat("%U/%U", base, name);
}

// -1 with errno set, or 0. The kernel's copies in the release's own order:
// copy_file_range first where copyfile tries it (`by_range`), then sendfile, then
// reads and writes; each one given up for the next while it has written nothing.
// A call that a signal interrupts is made again, as Python makes it again (PEP
// 475); the handler runs once the interpreter is back.
int copy_bytes(int in, int out, bool by_range) {
    off_t total = 0;
    while (by_range) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 && total > 0) {
            return 0;
        }
        if (n < 0 && (total > 0 || errno == ENOSPC)) {
            return -1;  // as copyfile: a full file system is not a reason to try sendfile
        }
        break;  // nothing copied yet: an empty file, or a file system that declines
    }
    // sendfile as the standard copy uses it, which also reads files whose size the
    // kernel reports as zero.
    off_t offset = 0;
    for (;;) {
        ssize_t n = sendfile(out, in, &offset, 1 << 23);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ENOSPC || offset != 0 || lseek(out, 0, SEEK_CUR) != 0) {
            return -1;
        }
        break;
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            done += w;
        }
    }
}

bool ignorable_list_error(int error) { return error == ENOTSUP || error == ENODATA || error == EINVAL; }

bool ignorable_attribute_error(int error) {
    return error == EPERM || error == ENOTSUP || error == ENODATA || error == EINVAL ||
           error == EACCES;
}

// shutil._copyxattr(src, dst) as copystat calls it (following links).
int copy_attributes(PyObject *src, PyObject *dst, const std::string &src_path,
                    const std::string &dst_path) {
    if (PySys_Audit("os.listxattr", "O", src) < 0) {
        return -1;
    }
    std::vector<char> list(256);
    ssize_t size;
    for (;;) {
        size = listxattr(src_path.c_str(), list.data(), list.size());
        if (size >= 0 || errno != ERANGE || list.size() >= 65536) {
            break;
        }
        list.resize(65536);
    }
    if (size < 0) {
        if (ignorable_list_error(errno)) {
            return 0;
        }
        raise_errno(errno, src);
        return -1;
    }
    std::vector<char> value;
    for (ssize_t at = 0; at < size;) {
        const char *attribute = list.data() + at;
        size_t length = std::char_traits<char>::length(attribute);
        at += static_cast<ssize_t>(length) + 1;
        Ref name(fs_decode(attribute, length));
        if (!name || PySys_Audit("os.getxattr", "OO", src, name.get()) < 0) {
            return -1;
        }
        value.resize(128);
        ssize_t got;
        for (;;) {
            got = getxattr(src_path.c_str(), attribute, value.data(), value.size());
            if (got >= 0 || errno != ERANGE || value.size() >= 65536) {
                break;
            }
            value.resize(65536);
        }
        if (got < 0) {
            int error = errno;
            if (ignorable_attribute_error(error)) {
                continue;
            }
            raise_errno(error, src);
            return -1;
        }
        if (PySys_Audit("os.setxattr", "OOy#i", dst, name.get(), value.data(),
                        static_cast<Py_ssize_t>(got), 0) < 0) {
            return -1;
        }
        if (setxattr(dst_path.c_str(), attribute, value.data(), static_cast<size_t>(got), 0) != 0) {
            int error = errno;
            if (!ignorable_attribute_error(error)) {
                raise_errno(error, dst);
                return -1;
            }
        }
    }
    return 0;
}

// The folders of one listing, open for the calls made relative to them: the
// source's and the one made for its copy. Where either cannot be opened, the
// calls resolve the whole path instead (AT_FDCWD).
struct Folders {
    Fd src;
    Fd dst;
    bool relative() const { return src.get() >= 0 && dst.get() >= 0; }
    int src_fd() const { return relative() ? src.get() : AT_FDCWD; }
    int dst_fd() const { return relative() ? dst.get() : AT_FDCWD; }
    void open(const std::string &src_path, const std::string &dst_path) {
        // O_PATH: a folder the copy may not read still serves as a base.
        src.reset(open_retrying(src_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        dst.reset(open_retrying(dst_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
};

// One ordinary file copied off the interpreter's thread, once its first event
// has been raised with no hook to hear it. The references are released by the
// walk's own thread (see Ref): never by the helpers.
struct Task {
    Ref entry;
    Ref srcname;
    Ref dstname;
    std::string src;  // the whole paths, for the calls that have no relative form
    std::string dst;
    int src_dir;      // and the folders the names are relative to
    int dst_dir;
    const char *src_name;
    const char *dst_name;
    struct stat src_st;
    int error = 0;
    bool error_on_dst = false;
    bool skipped = false;   // dropped from the queue when the copy ended early
    bool declined = false;  // not an ordinary case: the standard copy2 takes it
    bool by_range;          // see copy_bytes

    Task(PyObject *e, PyObject *s, PyObject *d, std::string sp, std::string dp,
         const Folders &folders, size_t name_size, bool range_first)
        : entry(Py_NewRef(e)), srcname(Py_NewRef(s)), dstname(Py_NewRef(d)), src(std::move(sp)),
          dst(std::move(dp)), by_range(range_first) {
        // A whole path too long to resolve fails as the standard copy's calls fail.
        const bool relative = folders.relative() && src.size() < PATH_MAX && dst.size() < PATH_MAX;
        src_dir = relative ? folders.src_fd() : AT_FDCWD;
        dst_dir = relative ? folders.dst_fd() : AT_FDCWD;
        src_name = relative ? src.c_str() + src.size() - name_size : src.c_str();
        dst_name = relative ? dst.c_str() + dst.size() - name_size : dst.c_str();
    }

    void fail(bool on_dst) {
        error = errno;
        error_on_dst = on_dst;
    }

    // copy2's checks and steps for one file, without the interpreter: the same
    // system calls on the same files, the same errors ignored; each name resolved
    // from its folder, and the attributes read from the open source. Whether
    // anything is in the way at the destination is asked of its creation: until
    // that succeeds nothing has changed, and anything that is not the ordinary
    // case (a failure included) goes to the standard copy2, which meets it as it
    // would have. Allocates nothing.
    void run() noexcept {
        declined = true;
        if (fstatat(src_dir, src_name, &src_st, 0) != 0 || !S_ISREG(src_st.st_mode)) {
            return;
        }
        Fd in(openat_retrying(src_dir, src_name, kReadFlags));
        if (in.get() < 0) {
            return;
        }
        Fd out(openat_retrying(dst_dir, dst_name, kWriteFlags | O_EXCL, 0666));
        if (out.get() < 0) {
            return;
        }
        declined = false;
        if (copy_bytes(in.get(), out.get(), by_range) != 0) {
            return fail(false);
        }
        if (::close(out.release()) != 0) {
            return fail(true);
        }
        const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
        if (utimensat(dst_dir, dst_name, times, 0) != 0) {
            return fail(true);
        }
        char list[65536];
        ssize_t size = flistxattr(in.get(), list, sizeof list);
        if (size < 0 && !ignorable_list_error(errno)) {
            return fail(false);
        }
        char value[65536];
        for (ssize_t at = 0; at < size;) {
            const char *attribute = list + at;
            at += static_cast<ssize_t>(std::char_traits<char>::length(attribute)) + 1;
            ssize_t got = fgetxattr(in.get(), attribute, value, sizeof value);
            if (got < 0) {
                if (ignorable_attribute_error(errno)) {
                    continue;
                }
                return fail(false);
            }
            if (setxattr(dst.c_str(), attribute, value, static_cast<size_t>(got), 0) != 0 &&
                !ignorable_attribute_error(errno)) {
                return fail(true);
            }
        }
        if (fchmodat(dst_dir, dst_name, src_st.st_mode & 07777, 0) != 0) {
            return fail(true);
        }
    }
};

// The copies of small files are the kernel's work, and copies in separate folders
// do not wait on each other there: one helper for each CPU the process may run
// on besides the walk's own, but at least one and no more than three.
int helper_count() {
    cpu_set_t cpus;
    const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    return usable <= 2 ? 1 : usable >= 4 ? 3 : usable - 1;
}

// The stack the calling thread was given, or 0 when that cannot be told.
size_t stack_of_this_thread() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return 0;
    }
    size_t size = 0;
    if (pthread_attr_getstacksize(&attributes, &size) != 0) {
        size = 0;
    }
    pthread_attr_destroy(&attributes);
    return size;
}

// Copies ordinary files on up to three threads while the walk goes on. A file goes
// there only when no audit hook hears its first event: with hooks, each file's
// events must come just before its own steps, and the walk copies it itself.
class Pool {
public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            queue_.clear();
        }
        work_.notify_all();
        for (std::thread &thread : threads_) {
            thread.join();
        }
    }

    // Queues `task`, or returns false when no helper thread can be started (the
    // process is at its thread limit): the caller then copies the file itself.
    bool submit(Task *task) {
        if (threads_.empty()) {
            const int count = helper_count();
            threads_.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                try {
                    threads_.emplace_back([this] { serve(); });
                } catch (const std::system_error &) {
                    break;
                }
            }
            if (threads_.empty()) {
                return false;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(task);
            ++pending_;
        }
        work_.notify_one();
        return true;
    }

    // Until every queued file is done, with the interpreter free meanwhile and its
    // signal handlers run between waits. The walk's own thread copies the files no
    // helper has taken yet, one at a time, rather than wait idle for them. Returns
    // -1 with the handler's exception set: the files not started yet are then
    // dropped, as an interrupted walk would never have reached them.
    int drain() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (pending_ == 0) {
                    return 0;
                }
            }
            without_gil([this] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                std::unique_lock<std::mutex> lock(mutex_);
                while (walk_helps_ && run_one(lock) && pending_ != 0 &&
                       std::chrono::steady_clock::now() < until) {
                }
                done_.wait_until(lock, until, [this] { return pending_ == 0; });
            });
            if (PyErr_CheckSignals() != 0) {
                abandon();
                return -1;
            }
        }
    }

    // Drops the files not started yet and waits for the ones being copied. Plain
    // C++: runs on every way out of a walk, the unwind of a thread that Python
    // ends at exit included.
    void abandon() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (Task *task : queue_) {
            task->skipped = true;
            --pending_;
        }
        queue_.clear();
        done_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    // Copies the next queued file, if there is one, with `lock` let go meanwhile.
    // One lock a file: the one that settles a copy takes the next.
    bool run_one(std::unique_lock<std::mutex> &lock) noexcept {
        if (queue_.empty()) {
            return false;
        }
        Task *task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        task->run();
        lock.lock();
        // Every waiter waits for the last one: waking it for each would cost a
        // switch a file.
        if (--pending_ == 0) {
            done_.notify_all();
        }
        return true;
    }

    void serve() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) {
                return;
            }
            run_one(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Task *> queue_;
    size_t pending_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
    // A copy needs a few hundred KiB of stack, which a thread the interpreter was
    // told to start small may not have: the walk then only waits.
    const bool walk_helps_ = stack_of_this_thread() >= (1 << 20);
};

// One entry's paths, and the folders its name is relative to.
struct Place {
    std::string src_path;
    std::string dst_path;
    const Folders &folders;
    size_t name_size;
};

// How one tree copy runs: helpers for the files, until one cannot be started.
struct Walk {
    std::unique_ptr<Pool> pool = std::make_unique<Pool>();
    bool by_range = originals::copies_by_range_first(originals::release());
};

// Hands one entry to the standard copy2, as the walk itself would call it.
int plain_copy2(PyObject *entry, PyObject *dstname) {
    PyObject *done = PyObject_CallFunctionObjArgs(originals::shutil_copy2(), entry, dstname, nullptr);
    if (done == nullptr) {
        return -1;
    }
    Py_DECREF(done);
    return 0;
}

// copy2's checks before its first event: nothing in the way at the destination,
// and a source that is an ordinary regular file. Anything else is the standard
// function's to decide.
bool ordinary_case(const std::string &src_path, const std::string &dst_path, struct stat &src_st) {
    struct stat dst_st;
    int src_result;
    int dst_result;
    int dst_error;
    Py_BEGIN_ALLOW_THREADS
    dst_result = ::stat(dst_path.c_str(), &dst_st);
    dst_error = errno;
    src_result = ::stat(src_path.c_str(), &src_st);
    Py_END_ALLOW_THREADS
    return dst_result != 0 && dst_error == ENOENT && src_result == 0 && S_ISREG(src_st.st_mode);
}

// copy2(entry, dstname) from its first open on, its "shutil.copyfile" event raised.
// Returns 0, or -1 with the error the standard copy raises.
int copy_file(PyObject *entry, PyObject *srcname, PyObject *dstname, const std::string &src_path,
              const std::string &dst_path, const struct stat &src_st, bool by_range) {
    if (PySys_Audit("open", "Osi", srcname, "r", kReadFlags) < 0) {
        return -1;
    }
    int opened;
    Py_BEGIN_ALLOW_THREADS
    opened = open_retrying(src_path.c_str(), kReadFlags);
    Py_END_ALLOW_THREADS
    Fd in(opened);
    if (in.get() < 0) {
        raise_errno(errno, srcname);
        return -1;
    }
    if (PySys_Audit("open", "Osi", dstname, "w", kWriteFlags) < 0) {
        return -1;
    }
    int error = 0;
    int failed_on_out = 0;
    {
        Fd out;
        PyThreadState *released = src_st.st_size > kReleaseAbove ? PyEval_SaveThread() : nullptr;
        out.reset(open_retrying(dst_path.c_str(), kWriteFlags, 0666));
        if (out.get() < 0) {
            error = errno;
            failed_on_out = 1;
        } else if (copy_bytes(in.get(), out.get(), by_range) != 0) {
            error = errno;
        } else if (::close(out.release()) != 0) {
            error = errno;
            failed_on_out = 1;
        }
        if (released != nullptr) {
            PyEval_RestoreThread(released);
        }
    }
    in.reset();
    if (error != 0) {
        raise_errno(error, failed_on_out ? dstname : srcname);
        return -1;
    }

    // copystat(entry, dstname) with the stat taken before the copy, as the standard
    // copy reuses the entry's cached one.
    const long long atime = src_st.st_atim.tv_sec * 1000000000LL + src_st.st_atim.tv_nsec;
    const long long mtime = src_st.st_mtim.tv_sec * 1000000000LL + src_st.st_mtim.tv_nsec;
    if (PySys_Audit("shutil.copystat", "OO", entry, dstname) < 0 ||
        PySys_Audit("os.utime", "OO(LL)i", dstname, Py_None, atime, mtime, -1) < 0) {
        return -1;
    }
    const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
    if (utimensat(AT_FDCWD, dst_path.c_str(), times, 0) != 0) {
        raise_errno(errno, dstname);
        return -1;
    }
    if (copy_attributes(srcname, dstname, src_path, dst_path) != 0) {
        return -1;
    }
    const int mode = static_cast<int>(src_st.st_mode & 07777);
    if (PySys_Audit("os.chmod", "Oii", dstname, mode, -1) < 0) {
        return -1;
    }
    if (chmod(dst_path.c_str(), static_cast<mode_t>(mode)) != 0) {
        raise_errno(errno, dstname);
        return -1;
    }
    return 0;
}

// The walk's `except Error` / `except OSError` around each entry: the error joins
// the list and the walk goes on. Anything else ends the copy (returns -1).
int collect(PyObject *errors, PyObject *srcname, PyObject *dstname) {
    if (PyErr_ExceptionMatches(originals::shutil_error())) {
        PyObject *error = PyErr_GetRaisedException();
        PyObject *args = PyObject_GetAttrString(error, "args");
        PyObject *first = args != nullptr ? PySequence_GetItem(args, 0) : nullptr;
        PyObject *done = first != nullptr
                             ? PyObject_CallMethodOneArg(errors, interned("extend"), first)
                             : nullptr;
        Py_XDECREF(done);
        Py_XDECREF(first);
        Py_XDECREF(args);
        Py_DECREF(error);
        return done != nullptr ? 0 : -1;
    }
    if (PyErr_ExceptionMatches(PyExc_OSError)) {
        PyObject *error = PyErr_GetRaisedException();
        PyObject *text = PyObject_Str(error);
        Py_DECREF(error);
        if (text == nullptr) {
            return -1;
        }
        PyObject *item = PyTuple_Pack(3, srcname, dstname, text);
        Py_DECREF(text);
        int appended = item != nullptr ? PyList_Append(errors, item) : -1;
        Py_XDECREF(item);
        return appended;
    }
    return -1;
}

PyObject *copytree(PyObject *src, PyObject *dst, Walk &walk);

// A file's first event, and what its hooks learn of it.
struct Probe {
    PyObject *entry;
    const std::string &src_path;
    const std::string &dst_path;
    struct stat &src_st;
    bool heard = false;     // some hook receives the event
    bool declined = false;  // not an ordinary case: the event was not raised
};

// Builds the event's first argument, which the interpreter asks for only when some
// hook will receive it. Those hooks must hear the file's events in copy2's order,
// from the checks it makes before them on: the checks are made here, and a case
// that is not ordinary stops the event unheard, for the standard copy2 to raise.
// With no hook, the checks are the helper's.
PyObject *checking_hooks(void *argument) {
    auto *probe = static_cast<Probe *>(argument);
    probe->heard = true;
    if (!ordinary_case(probe->src_path, probe->dst_path, probe->src_st)) {
        probe->declined = true;
        PyErr_SetNone(PyExc_RuntimeError);
        return nullptr;
    }
    return Py_NewRef(probe->entry);
}

// The files a folder queued, settled as the walk would have settled each one.
// Returns -1 only when the copy must end.
int settle(std::vector<std::unique_ptr<Task>> &tasks, Walk &walk, PyObject *errors) {
    if (tasks.empty()) {
        return 0;
    }
    if (walk.pool->drain() != 0) {
        return -1;
    }
    for (const auto &task : tasks) {
        if (task->declined) {
            if (plain_copy2(task->entry.get(), task->dstname.get()) == 0) {
                continue;
            }
        } else if (task->error != 0) {
            PyObject *on = task->error_on_dst ? task->dstname.get() : task->srcname.get();
            raise_errno(task->error, on);
        } else {
            continue;
        }
        if (collect(errors, task->srcname.get(), task->dstname.get()) != 0) {
            return -1;
        }
    }
    tasks.clear();
    return 0;
}

// One ordinary file. Whether a hook listens is asked of the file's own first
// event, so a hook added while the walk runs hears every file after it.
int copy_regular(PyObject *entry, PyObject *srcname, PyObject *dstname, const Place &place,
                 Walk &walk, std::vector<std::unique_ptr<Task>> &tasks, PyObject *errors) {
    struct stat src_st;
    Probe probe{entry, place.src_path, place.dst_path, src_st};
    if (PySys_Audit("shutil.copyfile", "O&O", checking_hooks, &probe, dstname) < 0) {
        if (!probe.declined) {
            return -1;
        }
        PyErr_Clear();
        // The files before this one are done first, as the walk would have done them.
        return settle(tasks, walk, errors) != 0 ? -1 : plain_copy2(entry, dstname);
    }
    if (!probe.heard) {
        if (walk.pool) {
            tasks.push_back(std::make_unique<Task>(entry, srcname, dstname, place.src_path,
                                                   place.dst_path, place.folders, place.name_size,
                                                   walk.by_range));
            if (walk.pool->submit(tasks.back().get())) {
                return 0;
            }
            tasks.pop_back();
        }
        if (!ordinary_case(place.src_path, place.dst_path, src_st)) {
            return plain_copy2(entry, dstname);
        }
    } else if (settle(tasks, walk, errors) != 0) {
        return -1;
    }
    return copy_file(entry, srcname, dstname, place.src_path, place.dst_path, src_st,
                     walk.by_range);
}

// One entry of the walk. Returns 0, or -1 with the error to collect. An ordinary
// file may instead be queued on `tasks`, to be settled when the folder is done or
// before anything else the walk cannot leave to the helpers.
int copy_entry(PyObject *entry, PyObject *srcname, PyObject *dstname, const Place &place,
               Walk &walk, std::vector<std::unique_ptr<Task>> &tasks, PyObject *errors) {
    const int is_symlink =
        truth_of_result(PyObject_CallMethodNoArgs(entry, interned("is_symlink")));
    if (is_symlink < 0) {
        return -1;
    }
    if (is_symlink) {
        // symlinks=False: the link is followed; its target is read and tested as
        // the standard walk does before it decides.
        PyObject *linkto = PyObject_CallOneArg(originals::os_readlink(), srcname);
        if (linkto == nullptr) {
            return -1;
        }
        const int exists = truth_of_result(PyObject_CallOneArg(originals::path_exists(), linkto));
        Py_DECREF(linkto);
        if (exists < 0) {
            return -1;
        }
    }
    const int is_dir = truth_of_result(PyObject_CallMethodNoArgs(entry, interned("is_dir")));
    if (is_dir < 0) {
        return -1;
    }
    if (is_dir || is_symlink) {
        // Errors join the list in the walk's order.
        if (settle(tasks, walk, errors) != 0) {
            return -1;
        }
    }
    if (is_dir) {
        Ref done(copytree(entry, dstname, walk));
        return done ? 0 : -1;
    }
    if (is_symlink) {
        return plain_copy2(entry, dstname);
    }
    return copy_regular(entry, srcname, dstname, place, walk, tasks, errors);
}

// shutil._copytree(entries, src, dst, symlinks=False, ignore=None, copy2,
// ignore_dangling_symlinks=False, dirs_exist_ok=True).
PyObject *copy_entries(PyObject *entries, PyObject *src, PyObject *dst, Walk &walk) {
    {
        Ref keywords(PyTuple_Pack(1, interned("exist_ok")));
        if (!keywords) {
            return nullptr;
        }
        PyObject *args[2] = {dst, Py_True};
        Ref made(PyObject_Vectorcall(originals::os_makedirs(), args, 1, keywords.get()));
        if (!made) {
            return nullptr;
        }
    }
    Ref src_text(PyOS_FSPath(src));
    if (!src_text) {
        return nullptr;
    }
    std::string src_base;
    std::string dst_base;
    if (!PyUnicode_Check(src_text.get()) || !fs_encode(src_text.get(), src_base) ||
        !fs_encode(dst, dst_base)) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected path in a native tree copy");
        return nullptr;
    }
    Ref errors(PyList_New(0));
    if (!errors) {
        return nullptr;
    }
    std::string name_bytes;
    // Open for as long as the tasks that name files relative to them.
    Folders folders;
    folders.open(src_base, dst_base);
    Place place{{}, {}, folders, 0};
    std::vector<std::unique_ptr<Task>> tasks;
    // Declared after `tasks`, so it runs first on every way out (a C++ exception and
    // the unwind of a thread ended at exit included): no helper may still hold a
    // task when the tasks are freed. It calls nothing of Python's.
    struct Settled {
        Walk &walk;
        std::vector<std::unique_ptr<Task>> &tasks;
        ~Settled() {
            if (!tasks.empty() && walk.pool) {
                walk.pool->abandon();
            }
        }
    } settled{walk, tasks};
    bool failed = false;
    for (Py_ssize_t i = 0, count = PyList_GET_SIZE(entries); i < count && !failed; ++i) {
        if (PyErr_CheckSignals() != 0) {
            failed = true;
            break;
        }
        PyObject *entry = PyList_GET_ITEM(entries, i);
        Ref name(PyObject_GetAttr(entry, interned("name")));
        Ref srcname(name ? path_text(src_text.get(), name.get()) : nullptr);
        Ref dstname(srcname ? path_text(dst, name.get()) : nullptr);
        if (!dstname) {
            failed = true;
            break;
        }
        int result;
        if (fs_encode(name.get(), name_bytes)) {
            join_into(place.src_path, src_base, name_bytes.data(), name_bytes.size());
            join_into(place.dst_path, dst_base, name_bytes.data(), name_bytes.size());
            place.name_size = name_bytes.size();
            result = copy_entry(entry, srcname.get(), dstname.get(), place, walk, tasks,
                                errors.get());
        } else {
            result = plain_copy2(entry, dstname.get());
        }
        if (result != 0 && collect(errors.get(), srcname.get(), dstname.get()) != 0) {
            failed = true;
        }
    }
    if (!failed && settle(tasks, walk, errors.get()) != 0) {
        failed = true;
    }
    if (!failed) {
        Ref stamped(
            PyObject_CallFunctionObjArgs(originals::shutil_copystat(), src, dst, nullptr));
        if (!stamped) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                failed = true;
            } else {
                // On Linux no OSError carries a winerror, so every one is kept.
                Ref error(PyErr_GetRaisedException());
                Ref text(PyObject_Str(error.get()));
                Ref item(text ? PyTuple_Pack(3, src, dst, text.get()) : nullptr);
                if (!item || PyList_Append(errors.get(), item.get()) != 0) {
                    failed = true;
                }
            }
        }
    }
    if (failed) {
        return nullptr;
    }
    if (PyList_GET_SIZE(errors.get()) > 0) {
        Ref error(PyObject_CallOneArg(originals::shutil_error(), errors.get()));
        if (error) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
        }
        return nullptr;
    }
    return Py_NewRef(dst);
}

// The with-block around the listing: the listing is closed whether or not reading
// it failed, and an error of the close itself goes on with the reading's error as
// its context, as an exception raised by __exit__ does.
PyObject *list_entries(PyObject *src) {
    Ref iterator(PyObject_CallOneArg(originals::os_scandir(), src));
    if (!iterator) {
        return nullptr;
    }
    Ref entries(PySequence_List(iterator.get()));
    Ref pending(entries ? nullptr : PyErr_GetRaisedException());
    Ref closed(PyObject_CallMethodNoArgs(iterator.get(), interned("close")));
    if (!closed) {
        if (pending) {
            Ref raised(PyErr_GetRaisedException());
            set_context(raised.get(), pending.release());
            PyErr_SetRaisedException(raised.release());
        }
        return nullptr;
    }
    if (pending) {
        PyErr_SetRaisedException(pending.release());
        return nullptr;
    }
    return entries.release();
}

// shutil.copytree(src, dst, False, None, copy2, False, True).
PyObject *copytree(PyObject *src, PyObject *dst, Walk &walk) {
    if (PySys_Audit("shutil.copytree", "OO", src, dst) < 0) {
        return nullptr;
    }
    Ref entries(list_entries(src));
    if (!entries) {
        return nullptr;
    }
    return copy_entries(entries.get(), src, dst, walk);
}

}  // namespace

PyObject *copy_tree(PyObject *globals, PyObject *directory, PyObject *target) {
    if (!PyUnicode_CheckExact(directory) || !PyUnicode_CheckExact(target) ||
        !originals::intact(globals, originals::Chain::tree_copy)) {
        PyErr_Clear();
        return nullptr;
    }
    std::string probe;
    if (!fs_encode(directory, probe) || !fs_encode(target, probe)) {
        return nullptr;
    }
    try {
        Walk walk;
        return copytree(directory, target, walk);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (...) {
        return raise_current_cpp_error();
    }
}

}  // namespace brc::native

#else

namespace brc::native {
PyObject *copy_tree(PyObject *, PyObject *, PyObject *) { return nullptr; }
}  // namespace brc::native

#endif
