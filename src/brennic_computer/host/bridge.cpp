#include "host/bridge.hpp"

namespace brc::host {

void add_reference(const Session &s, const py::handle &reference) {
    call(s.get("clr").attr("AddReference"), reference);
}

py::object import_name(const Session &s, const char *ns, const char *name) {
    py::str module_name(ns);
    py::str attribute(name);
    // Through builtins.__import__, as the from-import statement goes, so an import
    // hook a script installs sees these imports too.
    py::object module = builtins_module().attr("__import__")(
        module_name, s.globals(), py::none(), py::make_tuple(attribute), 0);
    PyObject *value = PyObject_GetAttr(module.ptr(), attribute.ptr());
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    // A submodule that is imported but not bound as an attribute still counts.
    py::object modules = py::reinterpret_borrow<py::object>(PySys_GetObject("modules"));
    py::str full_name(std::string(ns) + "." + name);
    if (modules && py::bool_(modules.attr("__contains__")(full_name))) {
        return modules[full_name];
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
    return import_name(s, "Brennic.SDK", "BrennicModule").attr(member);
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
