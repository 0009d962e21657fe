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
    if (PyUnicode_CheckExact(value)) {
        return same_text(value, name) ? 1 : 0;
    }
    return truth_of_result(PyObject_RichCompare(value, name, Py_EQ));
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

// The common document holds nothing but exact dicts with exact str keys, exact lists
// and exact strs for the names. Walking such a document runs no Python code and can
// raise nothing, so one pass may serve both solvers. At the first thing of any other
// kind (or a missing key, which must raise where the two walks would) the pass gives
// up having changed nothing, and the two walks above run instead.
class PlainWalk {
public:
    // The results as new references; false when the document is not plain.
    bool run(PyObject *settings, PyObject **aster, PyObject **pipestress) {
        PyObject *families = item(settings, families_);
        if (!is_list(families)) {
            return false;
        }
        PyObject *found[3] = {Py_None, Py_None, Py_None};
        PyObject *wanted[3] = {nullptr, interned("WINDOWS SOLVER PATH"), interned("SOLVER PATH")};
        PyObject *aster_name = interned("ASTER");
        PyObject *pipestress_name = interned("PIPESTRESS");
        PyObject *path_name = interned("PATH");
        for (Py_ssize_t f = 0; f < PyList_GET_SIZE(families); ++f) {
            PyObject *fam = PyList_GET_ITEM(families, f);
            PyObject *name = text_item(fam);
            if (name == nullptr) {
                return false;
            }
            const int solver = same_text(name, aster_name)        ? 1
                               : same_text(name, pipestress_name) ? 2
                                                                  : 0;
            if (solver == 0) {
                continue;
            }
            PyObject *subs = item(fam, sub_families_);
            if (!is_list(subs)) {
                return false;
            }
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs); ++i) {
                PyObject *sub_name = text_item(PyList_GET_ITEM(subs, i));
                if (sub_name == nullptr) {
                    return false;
                }
                if (!same_text(sub_name, path_name)) {
                    continue;
                }
                PyObject *entries = item(PyList_GET_ITEM(subs, i), settings_);
                if (!is_list(entries)) {
                    return false;
                }
                for (Py_ssize_t e = 0; e < PyList_GET_SIZE(entries); ++e) {
                    PyObject *entry = PyList_GET_ITEM(entries, e);
                    PyObject *entry_name = text_item(entry);
                    if (entry_name == nullptr) {
                        return false;
                    }
                    if (same_text(entry_name, wanted[solver])) {
                        PyObject *value = item(entry, value_);
                        if (value == nullptr) {
                            return false;
                        }
                        found[solver] = value;
                    }
                }
            }
        }
        *aster = Py_NewRef(found[1]);
        *pipestress = Py_NewRef(found[2]);
        return true;
    }

private:
    // A key's text, and the key object last found with that text: a parsed document
    // shares one object for every occurrence of a key, so identity mostly decides.
    struct Key {
        PyObject *text;
        PyObject *seen;
        explicit Key(const char *name) : text(interned(name)), seen(text) {}
        bool matches(PyObject *key) {
            if (key == seen) {
                return true;
            }
            if (!same_text(key, text)) {
                return false;
            }
            seen = key;
            return true;
        }
    };

    Key families_{"Families"};
    Key sub_families_{"SubFamilies"};
    Key settings_{"Settings"};
    Key name_{"Name"};
    Key value_{"Value"};

    static bool is_list(PyObject *value) { return value != nullptr && PyList_CheckExact(value); }

    // `dict[key]`, borrowed, when `dict` is plain and has the key; nullptr otherwise.
    static PyObject *item(PyObject *dict, Key &key) {
        if (!PyDict_CheckExact(dict)) {
            return nullptr;
        }
        Py_ssize_t pos = 0;
        PyObject *k = nullptr;
        PyObject *v = nullptr;
        PyObject *found = nullptr;
        // Every key is looked at: a key of another kind could have taken part in a
        // real lookup (its __eq__), so its presence sends the work to the two walks.
        while (PyDict_Next(dict, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) {
                return nullptr;
            }
            if (found == nullptr && key.matches(k)) {
                found = v;
            }
        }
        return found;
    }

    // `dict["Name"]` when it is an exact str.
    PyObject *text_item(PyObject *dict) {
        PyObject *name = item(dict, name_);
        return name != nullptr && PyUnicode_CheckExact(name) ? name : nullptr;
    }
};

// `None if value == "" else value`, stealing `value`.
PyObject *none_if_empty(PyObject *value) {
    int empty = equal_to(value, interned(""));
    if (empty != 0) {
        Py_DECREF(value);
        return empty < 0 ? nullptr : Py_NewRef(Py_None);
    }
    return value;
}

// `(first, second)`, stealing both.
obj pair(PyObject *first, PyObject *second) {
    PyObject *tuple = PyTuple_New(2);
    if (tuple == nullptr) {
        Py_DECREF(first);
        Py_DECREF(second);
        return obj();
    }
    PyTuple_SET_ITEM(tuple, 0, first);
    PyTuple_SET_ITEM(tuple, 1, second);
    return py::reinterpret_steal<obj>(tuple);
}

}  // namespace

obj FindSolverPaths(const Session & /*s*/, obj settings) {
    PyObject *aster = nullptr;
    PyObject *pipestress = nullptr;
    if (!PlainWalk().run(settings.ptr(), &aster, &pipestress)) {
        aster = last_path_setting(settings.ptr(), "ASTER", "WINDOWS SOLVER PATH");
        if (aster == nullptr) {
            return obj();
        }
        pipestress = last_path_setting(settings.ptr(), "PIPESTRESS", "SOLVER PATH");
        if (pipestress == nullptr) {
            Py_DECREF(aster);
            return obj();
        }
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
    return pair(aster, pipestress);
}

obj FindDataProjectPaths(const Session & /*s*/, obj dataSources) {
    PyObject *data = item(dataSources.ptr(), interned("CurrentDatasDirectory"));
    if (data == nullptr) {
        return obj();
    }
    PyObject *projects = item(dataSources.ptr(), interned("CurrentProjectsDirectory"));
    if (projects == nullptr) {
        Py_DECREF(data);
        return obj();
    }
    return pair(data, projects);
}

}  // namespace brc
