#include "host/bridge.hpp"

namespace brc::host {

void add_reference(const Session &s, const py::handle &reference) {
    call(s.get("clr").attr("AddReference"), reference);
}

py::object import_name(const Session &s, const char *ns, const char *name) {
    py::str module_name(ns);
    py::str attribute(name);
    py::tuple fromlist = py::make_tuple(attribute);
    PyObject *module = PyImport_ImportModuleLevelObject(module_name.ptr(), s.globals().ptr(),
                                                        nullptr, fromlist.ptr(), 0);
    if (module == nullptr) {
        throw py::error_already_set();
    }
    py::object mod = py::reinterpret_steal<py::object>(module);
    PyObject *value = PyObject_GetAttr(mod.ptr(), attribute.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, ns);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

void apply_session_culture(const Session &s, const py::handle &thread_class) {
    thread_class.attr("CurrentThread").attr("CurrentCulture") = s.get("_CultureInfo_");
    thread_class.attr("CurrentThread").attr("CurrentUICulture") = s.get("_CultureInfo_");
}

py::object view_position(const py::handle &point_class, const py::handle &screen_width,
                         const py::handle &screen_height) {
    py::int_ two(2);
    py::object x = (py::reinterpret_borrow<py::object>(screen_width) - py::int_(300)) / two;
    py::object y = (py::reinterpret_borrow<py::object>(screen_height) - py::int_(400)) / two;
    return point_class(x, y);
}

void check_text(const py::handle &value) {
    if (!PyUnicode_Check(value.ptr())) {
        return;
    }
    PyObject *encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-16", "strict");
    if (encoded == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(encoded);
}

void co_initialize(const Session &s) { s.get("pythoncom").attr("CoInitialize")(); }

void co_uninitialize(const Session &s) { s.get("pythoncom").attr("CoUninitialize")(); }

}  // namespace brc::host
