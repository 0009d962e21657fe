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

// shutil.rmtree(path) along its descriptor-based walk: the same order, the same
// checks, the same audit events, and on the first failure the same exception with
// everything before it removed and everything after it left in place.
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

// os.rmdir(name, dir_fd=fd) for a folder, os.remove(name, dir_fd=fd) for anything
// else: the event, the unlink, and the error the standard walk raises.
int remove_entry(int fd, const char *name, PyObject *filename, bool folder) {
    if (PySys_Audit(folder ? "os.rmdir" : "os.remove", "Oi", filename, fd) < 0) {
        return -1;
    }
    int result;
    int error;
    Py_BEGIN_ALLOW_THREADS
    result = unlinkat(fd, name, folder ? AT_REMOVEDIR : 0);
    error = errno;
    Py_END_ALLOW_THREADS
    if (result != 0) {
        raise_errno(error, filename);
        return -1;
    }
    return 0;
}

// shutil._rmtree_safe_fd(fd, path, onexc) with onexc re-raising. `path` is the
// folder's path as bytes, turned into the exception's filename only if needed.
int remove_contents(int fd, const std::string &path, bool hooked) {
    if (PySys_Audit("os.scandir", "i", fd) < 0) {
        return -1;
    }
    std::string names;
    std::vector<Listed> entries;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    int copy = dup(fd);
    DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        error = errno;
        if (copy >= 0) {
            ::close(copy);
        }
    } else {
        for (;;) {
            errno = 0;
            const dirent *ep = readdir(dir);
            if (ep == nullptr) {
                error = errno;
                break;
            }
            const char *name = ep->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            size_t size = std::char_traits<char>::length(name);
            entries.push_back(Listed{names.size(), size, ep->d_type});
            names.append(name, size + 1);
        }
        rewinddir(dir);
        closedir(dir);
    }
    Py_END_ALLOW_THREADS
    if (error != 0) {
        PyObject *filename = fs_decode(path.data(), path.size());
        if (filename != nullptr) {
            raise_errno(error, filename);
            Py_DECREF(filename);
        }
        return -1;
    }

    std::string child;
    for (size_t index = 0; index < entries.size(); ++index) {
        if (PyErr_CheckSignals() != 0) {
            return -1;
        }
        if (!hooked && entries[index].type != DT_DIR && entries[index].type != DT_UNKNOWN) {
            // With no hook to hear os.remove, a run of entries that are not folders
            // is unlinked in one stretch away from the interpreter, still in order
            // and still stopping at the first failure.
            size_t failed_at = entries.size();
            Py_BEGIN_ALLOW_THREADS
            for (; index < entries.size(); ++index) {
                const Listed &entry = entries[index];
                if (entry.type == DT_DIR || entry.type == DT_UNKNOWN) {
                    break;
                }
                if (unlinkat(fd, names.data() + entry.offset, 0) != 0) {
                    error = errno;
                    failed_at = index;
                    break;
                }
            }
            Py_END_ALLOW_THREADS
            if (failed_at < entries.size()) {
                const Listed &entry = entries[failed_at];
                PyObject *filename = fs_decode(names.data() + entry.offset, entry.size);
                if (filename != nullptr) {
                    raise_errno(error, filename);
                    Py_DECREF(filename);
                }
                return -1;
            }
            if (index == entries.size()) {
                break;
            }
        }
        const Listed &entry = entries[index];
        const char *name = names.data() + entry.offset;
        // entry.is_dir(follow_symlinks=False), then entry.stat(follow_symlinks=False).
        bool is_dir = entry.type == DT_DIR;
        struct stat st;
        bool have_stat = false;
        if (entry.type == DT_UNKNOWN) {
            is_dir = fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            have_stat = is_dir;
        }
        PyObject *filename = fs_decode(name, entry.size);
        if (filename == nullptr) {
            return -1;
        }
        if (is_dir && !have_stat) {
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                raise_errno(errno, filename);
                Py_DECREF(filename);
                return -1;
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            int folder = open_folder(fd, name, filename, st);
            if (folder < 0) {
                Py_DECREF(filename);
                return -1;
            }
            join_into(child, path, name, entry.size);
            if (remove_contents(folder, child, hooked) != 0) {
                ::close(folder);
                Py_DECREF(filename);
                return -1;
            }
            if (::close(folder) != 0) {
                raise_errno(errno, nullptr);
                Py_DECREF(filename);
                return -1;
            }
        }
        const int removed = remove_entry(fd, name, filename, is_dir);
        Py_DECREF(filename);
        if (removed != 0) {
            return -1;
        }
    }
    return 0;
}

PyObject *noting_hooks(void *argument) {
    auto *pair = static_cast<std::pair<PyObject *, bool *> *>(argument);
    *pair->second = true;
    return Py_NewRef(pair->first);
}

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
    // The first event tells whether anyone listens: its arguments are built only
    // for hooks.
    bool hooked = false;
    std::pair<PyObject *, bool *> argument{path, &hooked};
    if (PySys_Audit("shutil.rmtree", "O&O", noting_hooks, &argument, Py_None) < 0) {
        return nullptr;
    }
    if (lstat(bytes.c_str(), &original) != 0) {
        return raise_errno(errno, path);
    }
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
    if (remove_contents(fd, bytes, hooked) != 0) {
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

}  // namespace brc::native

#else

namespace brc::native {
PyObject *remove_tree(PyObject *, PyObject *) { return nullptr; }
}  // namespace brc::native

#endif
