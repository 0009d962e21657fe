#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// Keeps a rare path out of the function whose common path calls it, so that the
// common path does not set up the frame and registers only the rare one needs.
#if defined(_MSC_VER)
#define BRC_OUT_OF_LINE __declspec(noinline)
#else
#define BRC_OUT_OF_LINE __attribute__((noinline))
#endif

namespace brc {

namespace py = pybind11;

namespace detail {

// One name of the interpreter's table, found by the address of the C text that names
// it: the texts are string literals, so one address always means one text. The slot
// also remembers where the name was last found in a module dict and at which version
// of that dict; while the dict has not changed since, the same value is still there,
// and the lookup is skipped (Python's own global cache does the same).
struct Name {
    const char *key;
    PyObject *text;      // strong
    PyObject *dict;      // identity only
    std::uint64_t version;
    PyObject *value;     // borrowed from `dict`, valid while its version is `version`
};

inline constexpr std::size_t kNameBits = 12;

// The current interpreter's slots (kept alive by the interpreter), or nullptr before
// the first name is made and after the interpreter let them go.
extern Name *g_name_slots;

inline std::size_t name_index(const char *text) {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kNameBits));
}

// The slot where `text` sits without a collision, if it does: the common case,
// answered inline so that a name costs a few instructions at every use.
inline Name *home_slot(const char *text) {
    Name *slots = g_name_slots;
    if (slots == nullptr) {
        return nullptr;
    }
    Name &slot = slots[name_index(text)];
    return slot.key == text ? &slot : nullptr;
}

PyObject *interned_slow(const char *text);

// The version of a dict that the cached reads may trust, or 0 for one they may not.
// Python's own per-dict version (ma_version_tag) is deprecated since 3.12 and gone in
// 3.14; the dict watchers that exist since 3.12 say the same thing on every release
// this module supports: the module's namespace is watched from import on, and every
// change to it (or its end) moves the counter on before it happens. The watchers are
// CPython's own API (cpython/dictobject.h), unchanged from 3.12 through 3.15: a
// release that changes their callback's signature or events (none announced before
// 3.16) changes on_globals_changed in session.cpp.
extern PyObject *g_watched_dict;
extern std::uint64_t g_watched_version;
inline std::uint64_t dict_version(PyObject *dict) {
    return dict == g_watched_dict ? g_watched_version : 0;
}

}  // namespace detail

// The interned str of `text`, a string literal (names are recognised by the address
// of their text, so a buffer whose content changes must not be passed). Made once
// per interpreter and kept for its life, so that a lookup builds no string and
// compares by identity first. Borrowed: valid while the interpreter lives.
inline PyObject *interned(const char *text) {
    if (detail::Name *slot = detail::home_slot(text)) {
        return slot->text;
    }
    return detail::interned_slow(text);
}

// getattr(object, name) with an interned name.
py::object attr(const py::handle &object, const char *name);
// setattr(object, name, value) with an interned name.
void set_attr(const py::handle &object, const char *name, const py::handle &value);

namespace detail {

template <typename T>
struct is_keyword : std::false_type {};
template <>
struct is_keyword<py::arg_v> : std::true_type {};

// One positional argument as a Python object: handles as they are, string literals as
// their interned str (as a Python constant is the same object at every call).
template <typename T>
py::object as_argument(T &&value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::handle, D>) {
        return py::reinterpret_borrow<py::object>(value);
    } else if constexpr (std::is_same_v<D, const char *> || std::is_same_v<D, char *>) {
        return py::reinterpret_borrow<py::object>(interned(value));
    } else if constexpr (std::is_same_v<D, bool>) {
        return py::reinterpret_borrow<py::object>(value ? Py_True : Py_False);
    } else {
        return py::cast(std::forward<T>(value));
    }
}

}  // namespace detail

// callable(*args) through the vectorcall protocol; arguments with keywords
// (py::arg("name") = value) go through pybind11's calling instead.
template <typename... Args>
py::object invoke(const py::handle &callable, Args &&...args) {
    if constexpr ((detail::is_keyword<std::decay_t<Args>>::value || ...)) {
        return callable(std::forward<Args>(args)...);
    } else {
        constexpr std::size_t n = sizeof...(Args);
        // Slot 0 is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
        py::object held[n + 1] = {py::object(), detail::as_argument(std::forward<Args>(args))...};
        PyObject *argv[n + 1];
        for (std::size_t i = 0; i <= n; ++i) {
            argv[i] = held[i].ptr();
        }
        PyObject *result = PyObject_Vectorcall(callable.ptr(), argv + 1,
                                               n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (result == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(result);
    }
}

// The module's own namespace. Every session global, standard-library module and
// sibling function is looked up here at the moment of use, never cached, so that
// a script which replaces one of them sees the effect on the next call.
class Session {
public:
    // `globals` is the module's dict, borrowed: a session lives for one call.
    explicit Session(PyObject *globals) : globals_(globals) {}
    explicit Session(const py::dict &globals) : globals_(globals.ptr()) {}

    // Module global first, then builtins, as Python's own global lookup does. Names
    // are string literals (see `interned`).
    py::object get(const char *name) const;
    void set(const char *name, const py::handle &value) const;

    // The same without a C++ throw: a new reference, or nullptr with the error set.
    // `find` takes a string literal, `lookup` an interned name.
    PyObject *find(const char *name) const {
        if (PyObject *value = peek(name)) {
            return Py_NewRef(value);
        }
        return find_slow(name);
    }
    // The module global `name` (a string literal) as the last read found it, borrowed,
    // when the namespace has not changed since; nullptr when only `find` can say. The
    // value is the dict's own, so it stays valid until Python code runs.
    PyObject *peek(const char *name) const {
        detail::Name *slot = detail::home_slot(name);
        // A slot holds a version only when it was read from the watched dict at that
        // version, and the version moves on whenever what is watched changes.
        if (slot != nullptr && slot->version == detail::g_watched_version &&
            slot->dict == globals_) {
            return slot->value;
        }
        return nullptr;
    }
    PyObject *lookup(PyObject *name) const;

    template <typename... Args>
    py::object call(const char *name, Args &&...args) const {
        py::object fn = get(name);
        return invoke(fn, std::forward<Args>(args)...);
    }

    // os.path.<name>, looked up through the module's `os` global.
    py::object os_path(const char *name) const;
    py::object os(const char *name) const;

    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    PyObject *globals_ptr() const { return globals_; }

private:
    PyObject *find_slow(const char *name) const;

    PyObject *globals_;
};

// Starts the cached reads of `dict`, the module's namespace, once at import. Never
// raises: without a free dict watcher the reads are simply not cached.
void watch_globals(PyObject *dict);

namespace detail {
// The module whose functions these are, held for the interpreter's life (so no other
// object can take its address), and its dict, which a module keeps from its creation on.
extern PyObject *g_module;
extern PyObject *g_module_dict;
}  // namespace detail

// Remembers `module` as the one `module_namespace` answers without a call.
void remember_module(PyObject *module);

// The namespace of `module`, the `self` of one of the module's functions.
inline PyObject *module_namespace(PyObject *module) {
    return module == detail::g_module ? detail::g_module_dict : PyModule_GetDict(module);
}

// The interpreter's `builtins` module, whatever the calling frame's __builtins__ is.
py::object builtins_module();

// Python truth test (`bool(x)`), raising what __bool__ raises.
bool truth(const py::handle &value);
// The truth of a call's result, which is released: 1, 0, or -1 with the error set
// (when the call failed, `result` being null, or when its __bool__ raises).
inline int truth_of_result(PyObject *result) {
    if (result == nullptr) {
        return -1;
    }
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}
// `a == b` and `a != b` with Python semantics, including the truth test of the result.
bool equals(const py::handle &a, const py::handle &b);
bool not_equals(const py::handle &a, const py::handle &b);
bool less_than(const py::handle &a, const py::handle &b);
bool is_instance(const py::handle &value, const py::handle &cls);

// An error raised while `handled` was being handled names it as its __context__, as
// Python does for an exception raised in an except or finally block.
void chain_context(const py::error_already_set &raised, const py::error_already_set &handled);
// raised.__context__ = handled (stolen), as Python sets it when an exception is
// raised while another is handled.
void set_context(PyObject *raised, PyObject *handled);

// Raises `type(message)`.
[[noreturn]] void raise(PyObject *type, const py::handle &message);

// `str(a) + str(b) + ...` for message texts built around caller-supplied values.
py::str text(std::initializer_list<py::handle> parts);

// `first, second = value`, with the errors Python's unpacking gives.
std::pair<py::object, py::object> unpack_two(const py::handle &value);

// print(value) through the module's `print`, so redirections of sys.stdout see it.
void print_line(const Session &s, const py::handle &value);

// Two exact strs with the same text.
inline bool same_text(PyObject *a, PyObject *b) {
    if (a == b) {
        return true;
    }
    // Same text means same length and same kind (a str is stored at its narrowest).
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return length == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(length) * static_cast<std::size_t>(kind)) == 0;
}

namespace detail {

// Where the last scan of a list of exact strs found its str: the str looked for, the
// element that matched it and its index. Both strs are held (by the interpreter's
// names, released with them), so no other object can have their addresses.
struct Found {
    PyObject *item;
    PyObject *element;
    Py_ssize_t index;
};
extern Found g_found;

// The whole scan of contains_text, which notes where a match was.
int scan_text(PyObject *container, PyObject *item);

}  // namespace detail

// `item in container` when no Python code can take part: an exact str looked for in
// an exact list, up to the first element that is no exact str. 1 or 0, or -1 when
// only `contains` can answer. Nothing is raised and no Python code runs, so a
// borrowed container is safe.
inline int contains_text(PyObject *container, PyObject *item) {
    if (!PyList_CheckExact(container) || !PyUnicode_CheckExact(item)) {
        return -1;
    }
    // The same str looked for again, and the element that matched it last time still
    // in its place: the answer is yes once the elements before it are exact strs (the
    // scan would compare them without effect, and stop at a match no later).
    const detail::Found &found = detail::g_found;
    if (item == found.item && found.index < PyList_GET_SIZE(container) &&
        PyList_GET_ITEM(container, found.index) == found.element) {
        Py_ssize_t i = 0;
        while (i < found.index && PyUnicode_CheckExact(PyList_GET_ITEM(container, i))) {
            ++i;
        }
        if (i == found.index) {
            return 1;
        }
    }
    return detail::scan_text(container, item);
}

// `item in container`: 1, 0, or -1 with the error set.
int contains(PyObject *container, PyObject *item);

// The setup guard: the first step of every guarded operation. The function table
// runs it before the body of each guarded row (passes_guard), so bodies do not.
void guard(const Session &s);
// The guard's refusal or its truth test, for a `_validSetup_` other than True.
BRC_OUT_OF_LINE bool passes_guard_slow(const Session &s);
// The guard without a C++ throw: false with the Python error set when it refuses
// (or when the truth test raises). True itself needs no truth test.
inline bool passes_guard(const Session &s) {
    return s.peek("_validSetup_") == Py_True || passes_guard_slow(s);
}

// Convenience wrappers for the file-system checks that almost every operation makes.
bool path_exists(const Session &s, const py::handle &path);
py::object path_join(const Session &s, const py::handle &a, const py::handle &b);

// `os.path.join(tempfile.gettempdir(), str(uuid.uuid4()))`, evaluated in Python's order:
// a fresh, uniquely named path in the temporary folder (nothing is created).
py::object temporary_name(const Session &s);

}  // namespace brc
