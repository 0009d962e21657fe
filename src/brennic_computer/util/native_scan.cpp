#include "util/native_files.hpp"
#include "util/originals.hpp"

#if defined(__linux__)

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/native_posix.hpp"

namespace brc::native {

namespace {

struct Entry {
    size_t offset;
    size_t size;
    unsigned char type;
};

// The whole listing first, as os.listdir reads it, so that an error anywhere in it
// is raised even when a match comes earlier. Returns the errno, or 0.
int read_listing(const std::string &path, std::string &names, std::vector<Entry> &entries) {
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return errno;
    }
    int error = 0;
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
        entries.push_back(Entry{names.size(), size, ep->d_type});
        names.append(name, size);
    }
    closedir(dir);
    return error;
}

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

// os.path.isfile: stat following links. The entry type answers without a stat only
// where following a link cannot change the answer.
bool is_file(const std::string &path, unsigned char type) {
    if (type == DT_REG) {
        return true;
    }
    if (type != DT_LNK && type != DT_UNKNOWN) {
        return false;
    }
    struct stat st;
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = ::stat(path.c_str(), &st);
    Py_END_ALLOW_THREADS
    return result == 0 && S_ISREG(st.st_mode);
}

}  // namespace

PyObject *find_first_file(PyObject *globals, PyObject *directory, PyObject *ext) {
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
    std::string names;
    std::vector<Entry> entries;
    int error;
    Py_BEGIN_ALLOW_THREADS
    error = read_listing(path, names, entries);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        return raise_errno(error, directory);
    }

    const bool ascii_ext = PyUnicode_IS_ASCII(ext);
    const char *ext_data = ascii_ext ? reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(ext)) : nullptr;
    const size_t ext_size = static_cast<size_t>(PyUnicode_GET_LENGTH(ext));
    std::string candidate;
    for (const Entry &entry : entries) {
        const char *name = names.data() + entry.offset;
        PyObject *name_text = nullptr;
        if (is_ascii(name, entry.size)) {
            // An ASCII name lowers to ASCII, which no non-ASCII ext can end.
            if (!ascii_ext || !ascii_tail_matches(name, entry.size, ext_data, ext_size)) {
                continue;
            }
        } else {
            name_text = fs_decode(name, entry.size);
            if (name_text == nullptr) {
                return nullptr;
            }
            int matched = unicode_tail_matches(name_text, ext);
            if (matched <= 0) {
                Py_DECREF(name_text);
                if (matched < 0) {
                    return nullptr;
                }
                continue;
            }
        }
        join_into(candidate, path, name, entry.size);
        if (!is_file(candidate, entry.type)) {
            Py_XDECREF(name_text);
            continue;
        }
        if (name_text == nullptr) {
            name_text = fs_decode(name, entry.size);
            if (name_text == nullptr) {
                return nullptr;
            }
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

}  // namespace brc::native

#else

namespace brc::native {
PyObject *find_first_file(PyObject *, PyObject *, PyObject *) { return nullptr; }
}  // namespace brc::native

#endif
