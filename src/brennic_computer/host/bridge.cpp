/*
 * Reaches the host through objects looked up in the session at the moment of use: it imports names
 * from host namespaces, sets thread culture and screens text. import_name is the centre;
 * host_module_member calls it after loading the assembly, because the namespace has to be loaded
 * before it can be imported from. Failures leave as C++ exceptions that carry the Python error, so
 * callers have no null results to test.
 */
#include "host/bridge.hpp"

#include <cstring>
#include <string>

namespace brc::host {

void add_reference(const Session &s, const py::handle &reference) {
    call(attr(s.get("clr"), "AddReference"), reference);
}

namespace {

// builtins.__import__ as the interpreter made it: calling it only passes its
// arguments on to PyImport_ImportModuleLevelObject, which is called directly then
// (as the interpreter's own import statement does for the same function).
bool is_builtin_import(const py::handle &function, const py::handle &builtins) {
    // The self of a module-level builtin is its module, so a Python hook or a C function of
    // another module fails here. PyCFunction_GET_SELF does no type check of its own, which is why
    // the type is tested first.
    if (!PyCFunction_Check(function.ptr()) ||
        PyCFunction_GET_SELF(function.ptr()) != builtins.ptr()) {
        return false;
    }
    // Other builtins share that self, so the name settles it: a script that sets
    // `builtins.__import__ = len` passes the test above and fails this one.
    const PyMethodDef *definition = reinterpret_cast<PyCFunctionObject *>(function.ptr())->m_ml;
    return std::strcmp(definition->ml_name, "__import__") == 0;
}

}  // namespace

py::object import_name(const Session &s, const char *ns, const char *name) {
    auto module_name = py::reinterpret_borrow<py::str>(interned(ns));
    auto attribute = py::reinterpret_borrow<py::str>(interned(name));
    // Through builtins.__import__, as the from-import statement goes, so an import
    // hook a script installs sees these imports too.
    py::object builtins = builtins_module();
    py::object import = attr(builtins, "__import__");
    // A non-empty fromlist makes the import return the innermost module: for "A.B" the result is
    // A.B, not A.
    py::tuple fromlist = py::make_tuple(attribute);
    py::object module;
    if (is_builtin_import(import, builtins)) {
        module = py::reinterpret_steal<py::object>(PyImport_ImportModuleLevelObject(
            module_name.ptr(), s.globals_ptr(), Py_None, fromlist.ptr(), 0));
        if (!module) {
            throw py::error_already_set();
        }
    } else {
        module = invoke(import, module_name, s.globals(), py::none(), fromlist, py::int_(0));
    }
    PyObject *value = PyObject_GetAttr(module.ptr(), attribute.ptr());
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    // Only a missing attribute leads to the fallback; an error of another type raised by the
    // lookup goes out unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    // A submodule that is imported but not bound as an attribute still counts.
    py::object modules = py::reinterpret_borrow<py::object>(PySys_GetObject("modules"));
    py::str full_name(std::string(ns) + "." + name);
    if (modules) {
        int known = PySequence_Contains(modules.ptr(), full_name.ptr());
        if (known < 0) {
            throw py::error_already_set();
        }
        if (known == 1) {
            return modules[full_name];
        }
    }
    py::object location = py::getattr(module, "__file__", py::none());
    py::str message = location.is_none()
                          ? py::str("cannot import name '{}' from '{}' (unknown location)")
                                .format(attribute, module_name)
                          : py::str("cannot import name '{}' from '{}' ({})")
                                .format(attribute, module_name, location);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        message, py::arg("name") = module_name, py::arg("path") = location);
    error.attr("name_from") = attribute;
    raise(PyExc_ImportError, error);
}

py::object host_module_member(const Session &s, const char *member) {
    s.call("load_dll", "Brennic.SDK.dll");
    return attr(import_name(s, "Brennic.SDK", "BrennicModule"), member);
}

void apply_session_culture(const Session &s, const py::handle &thread_class) {
    set_attr(attr(thread_class, "CurrentThread"), "CurrentCulture", s.get("_CultureInfo_"));
    set_attr(attr(thread_class, "CurrentThread"), "CurrentUICulture", s.get("_CultureInfo_"));
}

py::object view_position(const py::handle &point_class, const py::handle &screen_width,
                         const py::handle &screen_height) {
    // The division is Python's true division, so integers give floats: a 1920 by 1080 screen
    // yields (810.0, 340.0).
    py::int_ two(2);
    py::object x = (py::reinterpret_borrow<py::object>(screen_width) - py::int_(300)) / two;
    py::object y = (py::reinterpret_borrow<py::object>(screen_height) - py::int_(400)) / two;
    return point_class(x, y);
}

void check_text(const py::handle &value) {
    if (!PyUnicode_Check(value.ptr())) {
        return;
    }
    // The encoding is made for its verdict alone: strict mode refuses a lone surrogate such as
    // U+D800, and the resulting bytes are dropped at once.
    PyObject *encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-16", "strict");
    if (encoded == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(encoded);
}

void co_initialize(const Session &s) { invoke(attr(s.get("pythoncom"), "CoInitialize")); }

void co_uninitialize(const Session &s) { invoke(attr(s.get("pythoncom"), "CoUninitialize")); }

}  // namespace brc::host
