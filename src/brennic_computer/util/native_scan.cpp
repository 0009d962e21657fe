#include "util/native_files.hpp"
#include "util/originals.hpp"

#if defined(__linux__)

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "util/native_posix.hpp"

namespace brc::native {

namespace {

bool is_ascii(const char *data, size_t size) {
    unsigned char any = 0;
    for (size_t i = 0; i < size; ++i) {
        any |= static_cast<unsigned char>(data[i]);
    }
    return any < 0x80;
}

// name.lower().endswith(ext) for an ASCII name and an ASCII ext: ASCII lowering
// maps letters only, so the tail can be compared byte by byte.
bool ascii_tail_matches(const char *name, size_t size, const char *ext, size_t ext_size) {
    if (ext_size > size) {
        return false;
    }
    const char *tail = name + (size - ext_size);
    for (size_t i = 0; i < ext_size; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != ext[i]) {
            return false;
        }
    }
    return true;
}

// Python's own lowering for everything else: "İ".lower() is two characters, and
// the Kelvin sign lowers to an ASCII "k".
int unicode_tail_matches(PyObject *name, PyObject *ext) {
    PyObject *lowered = PyObject_CallMethod(name, "lower", nullptr);
    if (lowered == nullptr) {
        return -1;
    }
    Py_ssize_t found = PyUnicode_Tailmatch(lowered, ext, 0, PY_SSIZE_T_MAX, 1);
    Py_DECREF(lowered);
    return static_cast<int>(found);
}

// os.path.isfile: stat following links. The entry type never answers alone: a
// folder that can be listed but not searched lists regular files that cannot be
// stat'ed, and isfile is False for them.
bool is_file(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Entries read between two visits to the interpreter.
constexpr int kBatch = 4096;

PyObject *find_first(PyObject *globals, PyObject *directory, PyObject *ext) {
    if (!PyUnicode_CheckExact(directory) || !PyUnicode_CheckExact(ext) ||
        !originals::intact(globals, originals::Chain::find_first_file)) {
        return nullptr;
    }
    std::string path;
    if (!fs_encode(directory, path)) {
        return nullptr;
    }
    if (PySys_Audit("os.listdir", "O", directory) < 0) {
        return nullptr;
    }
    const bool ascii_ext = PyUnicode_IS_ASCII(ext);
    const char *ext_data =
        ascii_ext ? reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(ext)) : nullptr;
    const size_t ext_size = static_cast<size_t>(PyUnicode_GET_LENGTH(ext));

    DIR *opened;
    Py_BEGIN_ALLOW_THREADS
    opened = opendir(path.c_str());
    Py_END_ALLOW_THREADS
    if (opened == nullptr) {
        return raise_errno(errno, directory);
    }
    Dir dir(opened);
    // Names are tested as they are read, the listing's order being the walk's.
    // After the first match the rest is still read to its end, since os.listdir
    // reads it all and raises whatever error it meets there.
    bool found = false;
    bool at_end = false;
    int error = 0;
    std::string match;     // the matching name, as read
    std::string pending;   // a non-ASCII name that needs the interpreter to lower it
    std::string candidate;
    while (!at_end) {
        if (PyErr_CheckSignals() != 0) {
            return nullptr;
        }
        bool has_pending = false;
        without_gil([&] {
            for (int count = 0; count < kBatch; ++count) {
                errno = 0;
                const dirent *ep = readdir(dir.get());
                if (ep == nullptr) {
                    error = errno;
                    at_end = true;
                    break;
                }
                const char *name = ep->d_name;
                if (found ||
                    (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
                    continue;
                }
                size_t size = std::char_traits<char>::length(name);
                if (!is_ascii(name, size)) {
                    pending.assign(name, size);
                    has_pending = true;
                    break;
                }
                // An ASCII name lowers to ASCII, which no non-ASCII ext can end.
                if (ascii_ext && ascii_tail_matches(name, size, ext_data, ext_size)) {
                    join_into(candidate, path, name, size);
                    if (is_file(candidate)) {
                        found = true;
                        match.assign(name, size);
                    }
                }
            }
        });
        if (has_pending) {
            Ref name_text(fs_decode(pending.data(), pending.size()));
            int matched = name_text ? unicode_tail_matches(name_text.get(), ext) : -1;
            if (matched < 0) {
                return nullptr;
            }
            if (matched > 0) {
                join_into(candidate, path, pending.data(), pending.size());
                if (is_file(candidate)) {
                    found = true;
                    match = pending;
                }
            }
        }
    }
    if (error != 0) {
        return raise_errno(error, directory);
    }
    if (found) {
        PyObject *name_text = fs_decode(match.data(), match.size());
        if (name_text == nullptr) {
            return nullptr;
        }
        PyObject *result;
        Py_ssize_t length = PyUnicode_GET_LENGTH(directory);
        if (length == 0 || PyUnicode_READ_CHAR(directory, length - 1) == '/') {
            result = PyUnicode_Concat(directory, name_text);
        } else {
            result = PyUnicode_FromFormat("%U/%U", directory, name_text);
        }
        Py_DECREF(name_text);
        return result;
    }
    return PyUnicode_FromStringAndSize("", 0);
}

}  // namespace

PyObject *find_first_file(PyObject *globals, PyObject *directory, PyObject *ext) {
    try {
        return find_first(globals, directory, ext);
    } catch (...) {
        return raise_current_cpp_error();
    }
}

}  // namespace brc::native

#else

namespace brc::native {
PyObject *find_first_file(PyObject *, PyObject *, PyObject *) { return nullptr; }
}  // namespace brc::native

#endif
