#pragma once

// Small POSIX helpers shared by the native file paths. Linux only: elsewhere the
// fast paths decline and the plain route runs.
#if defined(__linux__)

#include <Python.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string>

#include "util/cpp_errors.hpp"
#include "util/ref.hpp"

namespace brc::native {

// os.fsencode(text) for an exact str. False, with no error left behind, when the
// text does not encode or holds a NUL: the plain route then raises what Python raises.
inline bool fs_encode(PyObject *text, std::string &out) {
    PyObject *encoded = PyUnicode_EncodeFSDefault(text);
    if (encoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    char *data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(encoded, &data, &size);
    bool copied = true;
    try {
        out.assign(data, static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        copied = false;  // declined: the plain route meets the shortage itself
    }
    Py_DECREF(encoded);
    return copied && out.find('\0') == std::string::npos;
}

// os.fsdecode of raw bytes, as os.listdir and os.scandir decode names.
inline PyObject *fs_decode(const char *data, size_t size) {
    return PyUnicode_DecodeFSDefaultAndSize(data, static_cast<Py_ssize_t>(size));
}

// The OSError subclass, errno, message and filename that the os function given the
// same path raises. Always returns NULL.
inline PyObject *raise_errno(int error, PyObject *filename) {
    errno = error;
    if (filename == nullptr) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
}

// `a + "/" + b` as posixpath.join(a, b) builds it for a name b without a slash.
inline void join_into(std::string &out, const std::string &a, const char *b, size_t size) {
    out.assign(a);
    if (!a.empty() && a.back() != '/') {
        out.push_back('/');
    }
    out.append(b, size);
}

// Runs `work` with the interpreter released. Anything `work` throws (an allocation
// that fails) is held until the thread state is back, so no error leaves the
// block without it.
template <typename Work>
void without_gil(Work &&work) {
    std::exception_ptr error;
    PyThreadState *state = PyEval_SaveThread();
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (error) {
        std::rethrow_exception(error);
    }
}

// The C++ errors a native path may meet (allocations) become the Python error the
// plain route would raise for them.
using brc::raise_current_cpp_error;

// openat(2) retried on EINTR, as os.open and the built-in open do (PEP 475).
inline int openat_retrying(int dir, const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

inline int open_retrying(const char *path, int flags, mode_t mode = 0) {
    return openat_retrying(AT_FDCWD, path, flags, mode);
}

// A listing closed on every way out.
class Dir {
public:
    explicit Dir(DIR *dir) : dir_(dir) {}
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir() {
        if (dir_ != nullptr) {
            closedir(dir_);
        }
    }
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

// A descriptor closed on every way out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace brc::native

#endif
