#include "session.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace brc {

namespace {

constexpr const char *kGuardMessage =
    "Invalid setup! Please call 'from brennic_computer import setup_brennic_computer' and set "
    "up with Pelorin installation directory.";

}  // namespace

namespace {

using detail::Name;

struct Names {
    static constexpr std::size_t kSlots = std::size_t{1} << detail::kNameBits;
    Name slots[kSlots] = {};
    std::size_t used = 0;
    // Past three quarters full (texts that are not literals), names are kept here
    // without a slot.
    std::vector<PyObject *> spilled;
    // The arguments of the guard's error, `(message,)`: a tuple cannot change, so
    // every refusal can carry the same one.
    PyObject *guard_args = nullptr;
    // See detail::g_module.
    PyObject *module = nullptr;

    ~Names() {
        Py_XDECREF(guard_args);
        Py_XDECREF(module);
        for (Name &slot : slots) {
            Py_XDECREF(slot.text);
        }
        for (PyObject *text : spilled) {
            Py_DECREF(text);
        }
    }
};

// Owned by the interpreter (a capsule in its state dict, released when the
// interpreter is), so nothing outlives it.
Names *g_names = nullptr;

void release_names(PyObject *capsule) {
    auto *names = static_cast<Names *>(PyCapsule_GetPointer(capsule, "brennic_core.names"));
    if (names == g_names) {
        g_names = nullptr;
        detail::g_name_slots = nullptr;
        detail::g_module = nullptr;
        detail::g_module_dict = nullptr;
        const detail::Found found = std::exchange(detail::g_found, detail::Found{nullptr, nullptr, 0});
        Py_XDECREF(found.item);
        Py_XDECREF(found.element);
    }
    delete names;
}

Names *create_names() {
    auto names = std::make_unique<Names>();
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state != nullptr) {
        PyObject *capsule = PyCapsule_New(names.get(), "brennic_core.names", release_names);
        if (capsule == nullptr ||
            PyDict_SetItemString(state, "brennic_computer.brennic_core.names", capsule) != 0) {
            Py_XDECREF(capsule);
            throw py::error_already_set();
        }
        Py_DECREF(capsule);
    }
    g_names = names.release();
    detail::g_name_slots = g_names->slots;
    return g_names;
}

Names *current_names() { return g_names != nullptr ? g_names : create_names(); }

// The slot of `text`, made on first use; nullptr once the table is full.
Name *slot_of(const char *text) {
    Names *names = current_names();
    std::size_t i = detail::name_index(text);
    for (;; i = (i + 1) & (Names::kSlots - 1)) {
        Name &slot = names->slots[i];
        if (slot.key == text) {
            return &slot;
        }
        if (slot.key == nullptr) {
            break;
        }
    }
    if (names->used * 4 >= Names::kSlots * 3) {
        return nullptr;
    }
    PyObject *fresh = PyUnicode_InternFromString(text);
    if (fresh == nullptr) {
        throw py::error_already_set();
    }
    names->slots[i] = Name{text, fresh, nullptr, 0, nullptr};
    ++names->used;
    return &names->slots[i];
}


}  // namespace

namespace detail {

Name *g_name_slots = nullptr;
PyObject *g_module = nullptr;
PyObject *g_module_dict = nullptr;
Found g_found = {nullptr, nullptr, 0};

int scan_text(PyObject *container, PyObject *item) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
        PyObject *element = PyList_GET_ITEM(container, i);
        if (!PyUnicode_CheckExact(element)) {
            return -1;
        }
        if (same_text(element, item)) {
            // Only while the interpreter's names are there to hold them. Letting go
            // of the previous pair runs no Python code: they are exact strs.
            if (g_names != nullptr) {
                PyObject *old_item = g_found.item;
                PyObject *old_element = g_found.element;
                g_found = Found{Py_NewRef(item), Py_NewRef(element), i};
                Py_XDECREF(old_item);
                Py_XDECREF(old_element);
            }
            return 1;
        }
    }
    return 0;
}

PyObject *g_watched_dict = nullptr;
std::uint64_t g_watched_version = 1;  // a slot's version 0 never matches

PyObject *interned_slow(const char *text) {
    if (Name *slot = slot_of(text)) {
        return slot->text;
    }
    PyObject *fresh = PyUnicode_InternFromString(text);
    if (fresh == nullptr) {
        throw py::error_already_set();
    }
    g_names->spilled.push_back(fresh);
    return fresh;
}

}  // namespace detail

PyObject *Session::find_slow(const char *name) const {
    Name *slot = slot_of(name);
    if (slot == nullptr) {
        return lookup(interned(name));
    }
    const std::uint64_t version = detail::dict_version(globals_);
    if (version == 0) {
        return lookup(slot->text);
    }
    if (slot->dict == globals_ && slot->version == version) {
        return Py_NewRef(slot->value);
    }
    // Read before the lookup: should the lookup itself change the dict (a key's
    // __eq__), the value is simply looked up again next time.
    PyObject *found = PyDict_GetItemWithError(globals_, slot->text);
    if (found != nullptr) {
        slot->dict = globals_;
        slot->version = version;
        slot->value = found;
        return Py_NewRef(found);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return lookup(slot->text);
}

namespace {

// Called before each change of the watched dict, so no read in between can see the
// new value under the old version.
int on_globals_changed(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    if (dict == detail::g_watched_dict) {
        ++detail::g_watched_version;
        if (event == PyDict_EVENT_DEALLOCATED) {
            detail::g_watched_dict = nullptr;
        }
    }
    return 0;
}

}  // namespace

void watch_globals(PyObject *dict) {
    const int watcher = PyDict_AddWatcher(on_globals_changed);
    if (watcher < 0 || PyDict_Watch(watcher, dict) != 0) {
        PyErr_Clear();
        return;
    }
    ++detail::g_watched_version;
    detail::g_watched_dict = dict;
}

void remember_module(PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);
    if (dict == nullptr) {
        throw py::error_already_set();
    }
    Names *names = current_names();
    Py_XSETREF(names->module, Py_NewRef(module));
    detail::g_module = module;
    detail::g_module_dict = dict;
}

py::object attr(const py::handle &object, const char *name) {
    PyObject *value = PyObject_GetAttr(object.ptr(), interned(name));
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

void set_attr(const py::handle &object, const char *name, const py::handle &value) {
    if (PyObject_SetAttr(object.ptr(), interned(name), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

PyObject *Session::lookup(PyObject *name) const {
    PyObject *found = PyDict_GetItemWithError(globals_, name);
    if (found != nullptr) {
        // Owned at once: the borrowed entry may be replaced by the next call into Python.
        return Py_NewRef(found);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    // The interpreter's builtins, not the calling frame's: a caller running under
    // its own __builtins__ must not change what the module's functions see.
    PyObject *builtins = PyImport_GetModule(interned("builtins"));
    if (builtins == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "the builtins module is gone");
        }
        return nullptr;
    }
    PyObject *namespace_ = PyModule_GetDict(builtins);
    found = namespace_ != nullptr ? PyDict_GetItemWithError(namespace_, name) : nullptr;
    Py_XINCREF(found);
    Py_DECREF(builtins);
    if (found != nullptr || PyErr_Occurred()) {
        return found;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

py::object Session::get(const char *name) const {
    PyObject *found = find(name);
    if (found == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(found);
}

py::object builtins_module() {
    // From sys.modules: an import would go through the calling frame's __import__.
    PyObject *module = PyImport_GetModule(interned("builtins"));
    if (module == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "the builtins module is gone");
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(module);
}

void Session::set(const char *name, const py::handle &value) const {
    if (PyDict_SetItem(globals_, interned(name), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::object Session::os(const char *name) const { return attr(get("os"), name); }

py::object Session::os_path(const char *name) const {
    return attr(attr(get("os"), "path"), name);
}

bool truth(const py::handle &value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

namespace {

bool compare(const py::handle &a, const py::handle &b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return truth(py::reinterpret_steal<py::object>(result));
}

}  // namespace

bool equals(const py::handle &a, const py::handle &b) { return compare(a, b, Py_EQ); }

bool not_equals(const py::handle &a, const py::handle &b) { return compare(a, b, Py_NE); }

bool less_than(const py::handle &a, const py::handle &b) { return compare(a, b, Py_LT); }

void set_context(PyObject *raised, PyObject *handled) {
    if (raised == handled) {
        Py_DECREF(handled);
        return;
    }
    // As _PyErr_SetObject: should `raised` already be in the handled exception's
    // chain, the chain is cut there, so that no cycle forms (Floyd's walk, which
    // also ends on a cycle the chain had before).
    PyObject *o = handled;
    PyObject *slow = o;
    bool move_slow = false;
    for (PyObject *context; (context = PyException_GetContext(o)) != nullptr;) {
        Py_DECREF(context);  // still held by `o`
        if (context == raised) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = context;
        if (o == slow) {
            break;
        }
        if (move_slow) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);
        }
        move_slow = !move_slow;
    }
    PyException_SetContext(raised, handled);
}

void chain_context(const py::error_already_set &raised, const py::error_already_set &handled) {
    set_context(raised.value().ptr(), handled.value().inc_ref().ptr());
}

bool is_instance(const py::handle &value, const py::handle &cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

void raise(PyObject *type, const py::handle &message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::str text(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (const auto &part : parts) {
        pieces.append(py::str(part));
    }
    return py::str("").attr("join")(pieces);
}

std::pair<py::object, py::object> unpack_two(const py::handle &value) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        // Python words the error its own way only for objects that cannot be
        // iterated at all; an __iter__ that raises passes its error on.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return {std::move(items[0]), std::move(items[1])};
}

void print_line(const Session &s, const py::handle &value) { s.call("print", value); }

int contains(PyObject *container, PyObject *item) {
    const int known = contains_text(container, item);
    if (known >= 0) {
        return known;
    }
    if (!PyList_CheckExact(container) || !PyUnicode_CheckExact(item)) {
        return PySequence_Contains(container, item);
    }
    // The list's own `in`, item by item and with the length read afresh each time; an
    // exact str element can only compare by its text, so no Python code is skipped.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
        PyObject *element = PyList_GET_ITEM(container, i);
        if (PyUnicode_CheckExact(element)) {
            if (same_text(element, item)) {
                return 1;
            }
            continue;
        }
        Py_INCREF(element);
        const int equal = PyObject_RichCompareBool(element, item, Py_EQ);
        Py_DECREF(element);
        if (equal != 0) {
            return equal;
        }
    }
    return 0;
}

namespace {

// What `raise OSError(message)` raises, made without going through a call of the
// type: for OSError itself, __new__ does all the work and __init__ nothing.
void set_guard_error() {
    Names *names = current_names();
    if (names->guard_args == nullptr) {
        names->guard_args = PyTuple_Pack(1, interned(kGuardMessage));
        if (names->guard_args == nullptr) {
            return;
        }
    }
    auto *type = reinterpret_cast<PyTypeObject *>(PyExc_OSError);
    PyObject *error = type->tp_new(type, names->guard_args, nullptr);
    if (error == nullptr) {
        return;
    }
    // Refused inside an except block, the error names the handled exception as its
    // context, as a raise there would. A new error is in no chain yet, so linking it
    // cannot make a cycle.
    PyObject *handled = PyErr_GetHandledException();
    if (handled != nullptr && handled != Py_None) {
        PyException_SetContext(error, handled);
    } else {
        Py_XDECREF(handled);
    }
    PyErr_SetRaisedException(error);
}

}  // namespace

bool passes_guard_slow(const Session &s) {
    const int valid = truth_of_result(s.find("_validSetup_"));
    if (valid == 0) {
        set_guard_error();
    }
    return valid == 1;
}

void guard(const Session &s) {
    if (!passes_guard(s)) {
        throw py::error_already_set();
    }
}

bool path_exists(const Session &s, const py::handle &path) {
    return truth(invoke(s.os_path("exists"), path));
}

py::object path_join(const Session &s, const py::handle &a, const py::handle &b) {
    return invoke(s.os_path("join"), a, b);
}

py::object temporary_name(const Session &s) {
    py::object join = s.os_path("join");
    py::object folder = invoke(attr(s.get("tempfile"), "gettempdir"));
    py::object name = py::str(invoke(attr(s.get("uuid"), "uuid4")));
    return invoke(join, folder, name);
}

}  // namespace brc
