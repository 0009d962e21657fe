#include "util/native_files.hpp"
#include "util/originals.hpp"

#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "util/native_posix.hpp"

// shutil.rmtree(path) along its descriptor-based walk, as the running release walks
// (originals::release()): the same order, the same checks, the same audit events,
// and on the first failure the same exception with everything before it removed
// and everything after it left in place.
//
// Folders are opened with O_NOFOLLOW | O_DIRECTORY relative to their parent's
// descriptor, so a link swapped in for a folder mid-way is never followed, not even
// for the moment the standard walk needs to notice the swap; the error raised is
// the one the standard walk raises on noticing it.
namespace brc::native {

namespace {

// What os.open(path, os.O_RDONLY) reports to audit hooks: Python adds O_CLOEXEC.
constexpr int kAuditedOpenFlags = O_RDONLY | O_CLOEXEC;
constexpr int kSafeOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;
// 3.13 opens each folder with os.O_RDONLY | os.O_NONBLOCK.
constexpr int kStackedAuditedOpenFlags = kAuditedOpenFlags | O_NONBLOCK;
constexpr int kStackedOpenFlags = kSafeOpenFlags | O_NONBLOCK;
constexpr const char *kLinkMessage = "Cannot call rmtree on a symbolic link";

PyObject *raise_link_error() {
    PyErr_SetString(PyExc_OSError, kLinkMessage);
    return nullptr;
}

struct Listed {
    size_t offset;
    size_t size;
    unsigned char type;
};

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// os.open(name, os.O_RDONLY, dir_fd=parent) followed by the samestat test against
// `expected`. Returns the descriptor, or -1 with the error the standard walk raises.
int open_folder(int parent, const char *name, PyObject *filename, const struct stat &expected) {
    if (PySys_Audit("open", "OOi", filename, Py_None, kAuditedOpenFlags) < 0) {
        return -1;
    }
    int fd;
    int error;
    Py_BEGIN_ALLOW_THREADS
    fd = openat(parent, name, kSafeOpenFlags);
    error = errno;
    Py_END_ALLOW_THREADS
    if (fd < 0) {
        if (error != ELOOP && error != ENOTDIR) {
            raise_errno(error, filename);
            return -1;
        }
        // No longer a folder. A following open would have failed as the target
        // fails, or opened something that is not the folder seen before.
        struct stat st;
        if (fstatat(parent, name, &st, 0) != 0) {
            raise_errno(errno, filename);
        } else {
            raise_link_error();
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        raise_errno(error, nullptr);
        return -1;
    }
    if (!same_file(st, expected)) {
        ::close(fd);
        raise_link_error();
        return -1;
    }
    return fd;
}

// Builds the event's file name; called only when some hook will receive it.
struct LazyName {
    const char *data;
    size_t size;
};

PyObject *decoded_name(void *argument) {
    auto *name = static_cast<LazyName *>(argument);
    return fs_decode(name->data, name->size);
}

// os.rmdir(name, dir_fd=fd) for a folder, os.remove(name, dir_fd=fd) for anything
// else: the event, then the unlink. Returns 0, the unlink's errno, or -1 when a
// hook refused (its error set). Whether a hook listens is asked for each entry, as
// each os.remove call asks: one added while the walk runs hears the next removal,
// and may refuse it.
int unlink_audited(int fd, const char *name, size_t size, bool folder) {
    LazyName lazy{name, size};
    if (PySys_Audit(folder ? "os.rmdir" : "os.remove", "O&i", decoded_name, &lazy, fd) < 0) {
        return -1;
    }
    int result;
    int error;
    Py_BEGIN_ALLOW_THREADS
    result = unlinkat(fd, name, folder ? AT_REMOVEDIR : 0);
    error = errno;
    Py_END_ALLOW_THREADS
    return result == 0 ? 0 : error;
}

// unlink_audited with the error the 3.12 walk raises: os.remove's own, naming the entry.
int remove_entry(int fd, const char *name, size_t size, bool folder) {
    const int error = unlink_audited(fd, name, size, folder);
    if (error > 0) {
        Ref filename(fs_decode(name, size));
        if (filename) {
            raise_errno(error, filename.get());
        }
        return -1;
    }
    return error;
}

// One folder of the walk: its descriptor, its listing and how far the walk is in it.
struct Level {
    int fd;
    Fd owned;  // closed by the walk itself, except the top folder's
    std::string path;
    std::string names;
    std::vector<Listed> entries;
    size_t index = 0;
};

// with os.scandir(fd) as it: entries = list(it), reading the names and types.
int list_folder(Level &level) {
    if (PySys_Audit("os.scandir", "i", level.fd) < 0) {
        return -1;
    }
    int error = 0;
    // The listing gets a descriptor of its own, closed on exec as Python's are.
    without_gil([&level, &error] {
        int copy = fcntl(level.fd, F_DUPFD_CLOEXEC, 0);
        Dir dir(copy >= 0 ? fdopendir(copy) : nullptr);
        if (dir.get() == nullptr) {
            error = errno;
            if (copy >= 0) {
                ::close(copy);
            }
            return;
        }
        for (;;) {
            errno = 0;
            const dirent *ep = readdir(dir.get());
            if (ep == nullptr) {
                error = errno;
                break;
            }
            const char *name = ep->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            size_t size = std::char_traits<char>::length(name);
            level.entries.push_back(Listed{level.names.size(), size, ep->d_type});
            level.names.append(name, size + 1);
        }
        rewinddir(dir.get());
    });
    if (error != 0) {
        Ref filename(fs_decode(level.path.data(), level.path.size()));
        if (filename) {
            raise_errno(error, filename.get());
        }
        return -1;
    }
    return 0;
}

// The standard walk recurses once per folder level, and each level's
// os.path.join calls two Python functions: at level k it needs k + 4 frames of
// the caller's remaining depth, or it raises RecursionError before touching
// anything at that level.
bool within_python_depth(size_t level, int remaining) {
    return remaining >= 0 && level + 4 <= static_cast<size_t>(remaining);
}

// shutil._rmtree_safe_fd(fd, path, onexc) with onexc re-raising, with an explicit
// stack of folders in place of the recursion: a deep tree costs heap, not C stack,
// and ends where the standard walk ends, with its RecursionError.
int remove_contents(int top_fd, const std::string &top_path) {
    const PyThreadState *state = PyThreadState_Get();
    // A field of CPython's own thread state (named so since 3.12, still there in 3.14
    // and 3.15), not of its stable API. Only 3.12's walk reads it, so this line goes
    // when 3.12 leaves the supported releases; no later release needs it.
    const int remaining = state->py_recursion_remaining;
    std::vector<Level> stack;
    stack.emplace_back();
    stack.back().fd = top_fd;
    stack.back().path = top_path;
    if (list_folder(stack.back()) != 0) {
        return -1;
    }
    for (;;) {
        Level &level = stack.back();
        if (level.index == level.entries.size()) {
            if (stack.size() == 1) {
                return 0;
            }
            // The folder is empty now: close it, then remove it from its parent.
            const int closing = level.owned.release();
            stack.pop_back();
            if (::close(closing) != 0) {
                raise_errno(errno, nullptr);
                return -1;
            }
            Level &parent = stack.back();
            const Listed &entry = parent.entries[parent.index];
            if (remove_entry(parent.fd, parent.names.data() + entry.offset, entry.size, true) != 0) {
                return -1;
            }
            ++parent.index;
            continue;
        }
        if (PyErr_CheckSignals() != 0) {
            return -1;
        }
        if (!within_python_depth(stack.size() - 1, remaining)) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            return -1;
        }
        const Listed &entry = level.entries[level.index];
        const char *name = level.names.data() + entry.offset;
        // entry.is_dir(follow_symlinks=False), then entry.stat(follow_symlinks=False).
        bool is_dir = entry.type == DT_DIR;
        struct stat st;
        if (entry.type == DT_UNKNOWN || is_dir) {
            if (fstatat(level.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (is_dir) {
                    Ref filename(fs_decode(name, entry.size));
                    if (filename) {
                        raise_errno(errno, filename.get());
                    }
                    return -1;
                }
                // is_dir() itself failed: the walk takes the entry for a file.
            } else {
                is_dir = S_ISDIR(st.st_mode);
            }
        }
        if (!is_dir) {
            if (remove_entry(level.fd, name, entry.size, false) != 0) {
                return -1;
            }
            ++level.index;
            continue;
        }
        Ref filename(fs_decode(name, entry.size));
        if (!filename) {
            return -1;
        }
        const int folder = open_folder(level.fd, name, filename.get(), st);
        if (folder < 0) {
            return -1;
        }
        Fd opened(folder);
        std::string child;
        join_into(child, level.path, name, entry.size);
        stack.emplace_back();  // `level` and `entry` are not used past this point
        Level &next = stack.back();
        next.fd = folder;
        next.owned.reset(opened.release());
        next.path = std::move(child);
        if (list_folder(next) != 0) {
            return -1;
        }
    }
}

// 3.12: rmtree's own top folder, then _rmtree_safe_fd's recursion below it.
PyObject *remove_recursively(PyObject *path, const std::string &bytes, struct stat original) {
    // The top folder is opened as named; a link there is refused after the open,
    // with the standard walk's own message.
    if (PySys_Audit("open", "OOi", path, Py_None, kAuditedOpenFlags) < 0) {
        return nullptr;
    }
    int fd;
    int error;
    Py_BEGIN_ALLOW_THREADS
    fd = open(bytes.c_str(), kSafeOpenFlags);
    error = errno;
    Py_END_ALLOW_THREADS
    if (fd < 0) {
        if (error != ELOOP && error != ENOTDIR) {
            return raise_errno(error, path);
        }
        struct stat st;
        if (stat(bytes.c_str(), &st) != 0) {
            return raise_errno(errno, path);
        }
        return raise_link_error();
    }
    Fd top(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return raise_errno(errno, nullptr);
    }
    if (!same_file(st, original)) {
        return raise_link_error();
    }
    int removed;
    try {
        removed = remove_contents(fd, bytes);
    } catch (...) {
        return raise_current_cpp_error();
    }
    if (removed != 0) {
        return nullptr;
    }
    if (::close(top.release()) != 0) {
        return raise_errno(errno, nullptr);
    }
    if (PySys_Audit("os.rmdir", "Oi", path, -1) < 0) {
        return nullptr;
    }
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = rmdir(bytes.c_str());
    error = errno;
    Py_END_ALLOW_THREADS
    if (result != 0) {
        return raise_errno(error, path);
    }
    Py_RETURN_NONE;
}

// 3.13 and later: rmtree's stack of pending steps, each popped and run by
// _rmtree_safe_fd (3.13) or _rmtree_safe_fd_step (3.14, 3.15).
// A folder's removal and the closing of its descriptor are pushed before its
// sub-folders, so files go first, then the sub-folders last-listed first, each
// emptied before its parent is closed and removed. Every failure carries the full
// path of the step that met it; an entry that vanished meanwhile is passed over.
enum class Step : unsigned char { examine, close, remove };

struct Pending {
    Step step;
    bool top;             // the folder rmtree was given: named by its path, dir_fd None
    bool examined;        // `st` holds the entry's lstat, made while listing it
    int dirfd;            // the parent's descriptor; for `close`, the folder's own
    size_t name_at;       // where the entry's own name starts in `path`
    std::string path;
    struct stat st;
};

// OSError(message) with its filename set afterwards, as the walk sets it.
PyObject *raise_with_filename(PyObject *type, const char *message, PyObject *filename) {
    Ref error(PyObject_CallFunction(type, "s", message));
    if (error && PyObject_SetAttrString(error.get(), "filename", filename) == 0) {
        PyErr_SetObject(type, error.get());
    }
    return nullptr;
}

class StackedRemoval {
public:
    ~StackedRemoval() {
        // rmtree's `finally`: whatever stopped the walk, the descriptors still held close.
        for (const Pending &p : stack_) {
            if (p.step == Step::close) {
                ::close(p.dirfd);
            }
        }
    }

    int run(const std::string &bytes) {
        stack_.push_back(Pending{Step::examine, true, false, AT_FDCWD, 0, bytes, {}});
        while (!stack_.empty()) {
            if (PyErr_CheckSignals() != 0) {
                return -1;
            }
            Pending p = std::move(stack_.back());
            stack_.pop_back();
            if (step(p) != 0) {
                return -1;
            }
        }
        return 0;
    }

private:
    std::vector<Pending> stack_;

    static const char *name_of(const Pending &p) { return p.path.c_str() + p.name_at; }

    // The name os.open and os.rmdir are given: the path itself at the top.
    static PyObject *given_name(const Pending &p) {
        return fs_decode(name_of(p), p.path.size() - p.name_at);
    }

    // err.filename = path; onexc re-raises.
    static int fail(int error, const Pending &p) {
        Ref filename(fs_decode(p.path.data(), p.path.size()));
        if (filename) {
            raise_errno(error, filename.get());
        }
        return -1;
    }

    // FileNotFoundError below the top is passed over: the entry went away by itself.
    static int fail_unless_gone(int error, const Pending &p) {
        return error == ENOENT && !p.top ? 0 : fail(error, p);
    }

    int step(Pending &p) {
        switch (p.step) {
        case Step::close:
            if (::close(p.dirfd) != 0) {
                return fail(errno, p);
            }
            return 0;
        case Step::remove:
            return remove_folder(p);
        case Step::examine:
            return examine(p);
        }
        return 0;
    }

    int remove_folder(const Pending &p) {
        Ref name(given_name(p));
        if (!name || PySys_Audit("os.rmdir", "Oi", name.get(), p.top ? -1 : p.dirfd) < 0) {
            return -1;
        }
        int result;
        int error;
        Py_BEGIN_ALLOW_THREADS
        result = unlinkat(p.dirfd, name_of(p), AT_REMOVEDIR);
        error = errno;
        Py_END_ALLOW_THREADS
        return result == 0 ? 0 : fail_unless_gone(error, p);
    }

    int examine(Pending &p) {
        // os.lstat at the top; below it, entry.stat(follow_symlinks=False), made
        // now unless the listing already had to.
        if (!p.examined && fstatat(p.dirfd, name_of(p), &p.st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fail_unless_gone(errno, p);
        }
        Ref name(given_name(p));
        if (!name || PySys_Audit("open", "OOi", name.get(), Py_None, kStackedAuditedOpenFlags) < 0) {
            return -1;
        }
        int fd;
        int error;
        Py_BEGIN_ALLOW_THREADS
        fd = openat(p.dirfd, name_of(p), kStackedOpenFlags);
        error = errno;
        Py_END_ALLOW_THREADS
        if (fd < 0) {
            if (error != ELOOP && error != ENOTDIR) {
                return fail_unless_gone(error, p);
            }
            // No longer a folder: the following open either fails as the target
            // fails, or opens something other than the folder examined.
            struct stat st;
            if (fstatat(p.dirfd, name_of(p), &st, 0) != 0) {
                return fail_unless_gone(errno, p);
            }
            return link_error(p);
        }
        Fd opened(fd);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return fail(errno, p);
        }
        if (!same_file(st, p.st)) {
            return link_error(p);
        }
        stack_.reserve(stack_.size() + 2);  // so the descriptor cannot be lost in between
        stack_.push_back(Pending{Step::remove, p.top, false, p.dirfd, p.name_at, p.path, {}});
        stack_.push_back(
            Pending{Step::close, p.top, false, opened.release(), p.name_at, std::move(p.path), {}});
        return list_into_stack(fd);
    }

    static int link_error(const Pending &p) {
        Ref filename(fs_decode(p.path.data(), p.path.size()));
        if (filename) {
            raise_with_filename(PyExc_OSError, kLinkMessage, filename.get());
        }
        return -1;
    }

    // with os.scandir(topfd): files unlinked at once, sub-folders pushed.
    int list_into_stack(int fd) {
        const Pending &folder = stack_.back();
        Level level;
        level.fd = fd;
        level.path = folder.path;
        if (list_folder(level) != 0) {
            return -1;
        }
        for (const Listed &entry : level.entries) {
            // Python's loop hears a signal between two entries, not after the folder.
            if (PyErr_CheckSignals() != 0) {
                return -1;
            }
            const char *name = level.names.data() + entry.offset;
            bool is_dir = entry.type == DT_DIR;
            bool examined = false;
            struct stat st {};
            if (entry.type == DT_UNKNOWN) {
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) {
                        continue;
                    }
                    // is_dir() failed otherwise: the walk takes the entry for a file.
                } else {
                    is_dir = S_ISDIR(st.st_mode);
                    examined = true;
                }
            }
            if (is_dir) {
                std::string child;
                join_into(child, level.path, name, entry.size);
                const size_t name_at = child.size() - entry.size;
                stack_.push_back(
                    Pending{Step::examine, false, examined, fd, name_at, std::move(child), st});
                continue;
            }
            const int error = unlink_audited(fd, name, entry.size, false);
            if (error < 0) {
                return -1;
            }
            if (error != 0 && error != ENOENT) {
                // Re-raised through the folder's own handler, which names the folder.
                Ref filename(fs_decode(level.path.data(), level.path.size()));
                if (filename) {
                    raise_errno(error, filename.get());
                }
                return -1;
            }
        }
        return 0;
    }
};

}  // namespace

PyObject *remove_tree(PyObject *globals, PyObject *path) {
    if (!PyUnicode_CheckExact(path) || !originals::intact(globals, originals::Chain::tree_removal)) {
        return nullptr;
    }
    std::string bytes;
    if (!fs_encode(path, bytes)) {
        return nullptr;
    }
    // Only a real folder is taken natively; a link, a file or a missing path gets
    // the standard walk's own handling. Nothing has been done or announced yet.
    struct stat original;
    if (lstat(bytes.c_str(), &original) != 0 || !S_ISDIR(original.st_mode)) {
        return nullptr;
    }
    if (PySys_Audit("shutil.rmtree", "OO", path, Py_None) < 0) {
        return nullptr;
    }
    if (!originals::removes_by_stack(originals::release())) {
        if (lstat(bytes.c_str(), &original) != 0) {
            return raise_errno(errno, path);
        }
        return remove_recursively(path, bytes, original);
    }
    try {
        StackedRemoval removal;
        if (removal.run(bytes) != 0) {
            return nullptr;
        }
    } catch (...) {
        return raise_current_cpp_error();
    }
    Py_RETURN_NONE;
}

}  // namespace brc::native

#else

namespace brc::native {
PyObject *remove_tree(PyObject *, PyObject *) { return nullptr; }
}  // namespace brc::native

#endif
