#pragma once

// Small POSIX helpers shared by the native file paths. Linux only: elsewhere the
// fast paths decline and the plain route runs.
#if defined(__linux__)

#include <Python.h>

#include <cerrno>
#include <string>
#include <unistd.h>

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
    out.assign(data, static_cast<size_t>(size));
    Py_DECREF(encoded);
    return out.find('\0') == std::string::npos;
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

// A descriptor closed on every way out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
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
