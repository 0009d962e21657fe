#include <cstring>

#include "ops.hpp"

namespace brc {

namespace {

// The walk runs on settings documents of thousands of entries, so it works on the C
// API directly: exact dicts, lists and strs take short cuts that give what Python
// gives for them, anything else (subclasses, other mappings and iterables, objects
// with their own __eq__) goes the general way, in the same order as the loops below
// in Python. Every step returns a new reference or nullptr with the error set.

// `container[key]`.
PyObject *item(PyObject *container, PyObject *key) {
    if (PyDict_CheckExact(container)) {
        PyObject *found = PyDict_GetItemWithError(container, key);
        if (found != nullptr) {
            return Py_NewRef(found);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
        // A miss: let the dict raise its own KeyError.
    }
    return PyObject_GetItem(container, key);
}

// `bool(value == name)`, 1, 0 or -1 with the error set, for a `name` that is an exact str.
int equal_to(PyObject *value, PyObject *name) {
    if (value == name) {
        if (PyUnicode_CheckExact(value)) {
            return 1;
        }
    } else if (PyUnicode_CheckExact(value)) {
        // Same text means same length and same kind (a str is stored at its narrowest).
        if (PyUnicode_GET_LENGTH(value) != PyUnicode_GET_LENGTH(name) ||
            PyUnicode_KIND(value) != PyUnicode_KIND(name)) {
            return 0;
        }
        return std::memcmp(PyUnicode_DATA(value), PyUnicode_DATA(name),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) *
                               PyUnicode_KIND(value)) == 0;
    }
    PyObject *result = PyObject_RichCompare(value, name, Py_EQ);
    if (result == nullptr) {
        return -1;
    }
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

// `container[key] == name`.
int item_equal_to(PyObject *container, PyObject *key, PyObject *name) {
    PyObject *value = item(container, key);
    if (value == nullptr) {
        return -1;
    }
    int same = equal_to(value, name);
    Py_DECREF(value);
    return same;
}

// `for element in container[key]: visit(element)`, stopping at the first error (visit
// returns false). An exact list is walked by index, which is what its iterator does:
// a list that changes during the walk is seen as the iterator would see it.
template <typename Visit>
bool for_each(PyObject *container, PyObject *key, Visit &&visit) {
    PyObject *sequence = item(container, key);
    if (sequence == nullptr) {
        return false;
    }
    bool ok = true;
    if (PyList_CheckExact(sequence)) {
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(sequence); ++i) {
            PyObject *element = Py_NewRef(PyList_GET_ITEM(sequence, i));
            ok = visit(element);
            Py_DECREF(element);
        }
    } else {
        PyObject *iterator = PyObject_GetIter(sequence);
        ok = iterator != nullptr;
        while (ok) {
            PyObject *element = PyIter_Next(iterator);
            if (element == nullptr) {
                ok = !PyErr_Occurred();
                break;
            }
            ok = visit(element);
            Py_DECREF(element);
        }
        Py_XDECREF(iterator);
    }
    Py_DECREF(sequence);
    return ok;
}

// The last "Value" of the setting `setting` in the sub-family "PATH" of every family
// named `family`. Every family, sub-family and setting is visited: no early stop,
// so the last match in document order wins, and a malformed entry anywhere raises.
// A new reference, or nullptr with the error set.
PyObject *last_path_setting(PyObject *settings, const char *family, const char *setting) {
    PyObject *families = interned("Families");
    PyObject *sub_families = interned("SubFamilies");
    PyObject *entries = interned("Settings");
    PyObject *name = interned("Name");
    PyObject *value = interned("Value");
    PyObject *family_name = interned(family);
    PyObject *sub_family_name = interned("PATH");
    PyObject *setting_name = interned(setting);

    PyObject *result = Py_NewRef(Py_None);
    bool ok = for_each(settings, families, [&](PyObject *fam) {
        int wanted = item_equal_to(fam, name, family_name);
        if (wanted <= 0) {
            return wanted == 0;
        }
        return for_each(fam, sub_families, [&](PyObject *sub) {
            int path = item_equal_to(sub, name, sub_family_name);
            if (path <= 0) {
                return path == 0;
            }
            return for_each(sub, entries, [&](PyObject *entry) {
                int match = item_equal_to(entry, name, setting_name);
                if (match <= 0) {
                    return match == 0;
                }
                PyObject *found = item(entry, value);
                if (found == nullptr) {
                    return false;
                }
                Py_SETREF(result, found);
                return true;
            });
        });
    });
    if (!ok) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// `None if value == "" else value`, stealing `value`.
PyObject *none_if_empty(PyObject *value) {
    int empty = equal_to(value, interned(""));
    if (empty != 0) {
        Py_DECREF(value);
        return empty < 0 ? nullptr : Py_NewRef(Py_None);
    }
    return value;
}

}  // namespace

obj FindSolverPaths(const Session & /*s*/, obj settings) {
    PyObject *aster = last_path_setting(settings.ptr(), "ASTER", "WINDOWS SOLVER PATH");
    if (aster == nullptr) {
        return obj();
    }
    PyObject *pipestress = last_path_setting(settings.ptr(), "PIPESTRESS", "SOLVER PATH");
    if (pipestress == nullptr) {
        Py_DECREF(aster);
        return obj();
    }
    aster = none_if_empty(aster);
    if (aster == nullptr) {
        Py_DECREF(pipestress);
        return obj();
    }
    pipestress = none_if_empty(pipestress);
    if (pipestress == nullptr) {
        Py_DECREF(aster);
        return obj();
    }
    PyObject *pair = PyTuple_Pack(2, aster, pipestress);
    Py_DECREF(aster);
    Py_DECREF(pipestress);
    return py::reinterpret_steal<obj>(pair);
}

obj FindDataProjectPaths(const Session & /*s*/, obj dataSources) {
    PyObject *data = PyObject_GetItem(dataSources.ptr(), interned("CurrentDatasDirectory"));
    if (data == nullptr) {
        return obj();
    }
    PyObject *projects = PyObject_GetItem(dataSources.ptr(), interned("CurrentProjectsDirectory"));
    if (projects == nullptr) {
        Py_DECREF(data);
        return obj();
    }
    PyObject *pair = PyTuple_Pack(2, data, projects);
    Py_DECREF(data);
    Py_DECREF(projects);
    return py::reinterpret_steal<obj>(pair);
}

}  // namespace brc
