#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

namespace {

// A name not yet in `_dlls_` as the exact strs say: the whole statement.
template <typename Load>
BRC_OUT_OF_LINE obj load_unlisted(const Session &s, py::handle dllname, Load load) {
    PyObject *dlls = s.find("_dlls_");
    if (dlls == nullptr) {
        return obj();
    }
    int loaded = contains(dlls, dllname.ptr());
    Py_DECREF(dlls);
    if (loaded != 0) {
        return loaded < 0 ? obj() : py::none();
    }
    py::object path = path_join(s, s.get("_dllPath_"), dllname);
    if (!path_exists(s, path)) {
        path = path_join(s, s.get("_exePath_"), dllname);
        if (!path_exists(s, path)) {
            raise(PyExc_FileNotFoundError,
                  text({py::str("DLL '"), dllname, py::str("' not found.")}));
        }
    }
    load(path);
    s.get("_dlls_").attr("append")(dllname);
    print_line(s, text({dllname, py::str(" loaded")}));
    return py::none();
}

template <typename Load>
obj load_once(const Session &s, py::handle dllname, Load load) {
    // The common case, a name already loaded, raises nothing, throws nothing and
    // takes no reference.
    PyObject *listed = s.peek("_dlls_");
    if (listed != nullptr && contains_text(listed, dllname.ptr()) == 1) {
        return py::none();
    }
    return load_unlisted(s, dllname, load);
}

}  // namespace

obj load_dll(const Session &s, py::handle dllname) {
    return load_once(s, dllname, [&s](const py::object &path) { host::add_reference(s, path); });
}

obj load_dll_c(const Session &s, py::handle dllname) {
    return load_once(s, dllname,
                     [&s](const py::object &path) { s.get("ctypes").attr("CDLL")(path); });
}

}  // namespace brc
