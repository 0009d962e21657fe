#include "host/bridge.hpp"
#include "ops.hpp"

namespace brc {

namespace {

void require_exists(const Session &s, const py::handle &path) {
    if (!path_exists(s, path)) {
        raise(PyExc_FileNotFoundError, text({py::str("The directory '"), path,
                                             py::str("' does not exist.")}));
    }
}

// A special method looked up on the type and bound to the object, as the `with`
// statement does; an empty object when the type has none.
py::object special_method(const py::handle &object, const char *name) {
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(object.ptr())));
    if (!py::hasattr(type, name)) {
        return py::object();
    }
    return type.attr(name).attr("__get__")(object, type);
}

// `with open(path, "r", encoding="utf-8") as f: parsed = json.load(f)`, with the
// statement's semantics: __enter__ then __exit__ looked up on the type, __exit__
// told about an error, an error of __exit__ itself chained to the first one, and a
// suppressed error leaving `parsed` unbound.
py::object read_json(const Session &s, const py::handle &path, const char *variable) {
    py::object file = s.call("open", path, "r", py::arg("encoding") = "utf-8");
    py::object enter = special_method(file, "__enter__");
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(file.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object exit = special_method(file, "__exit__");
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed "
                     "__exit__ method)",
                     Py_TYPE(file.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object entered = enter();
    py::object parsed;
    try {
        parsed = s.get("json").attr("load")(entered);
    } catch (py::error_already_set &in_flight) {
        bool suppressed = false;
        try {
            suppressed = truth(exit(in_flight.type(), in_flight.value(), in_flight.trace()));
        } catch (py::error_already_set &from_exit) {
            chain_context(from_exit, in_flight);
            throw;
        }
        if (!suppressed) {
            throw;
        }
        PyErr_Format(PyExc_UnboundLocalError,
                     "cannot access local variable '%s' where it is not associated with a value",
                     variable);
        throw py::error_already_set();
    }
    exit(py::none(), py::none(), py::none());
    return parsed;
}

}  // namespace

obj setup_brennic_computer(const Session &s, obj pelorin_installation_directory,
                           obj /*brennicModule: documented, deliberately without effect*/) {
    host::add_reference(s, py::str("mscorlib"));
    py::object culture_info = host::import_name(s, "System.Globalization", "CultureInfo");
    py::object thread = host::import_name(s, "System.Threading", "Thread");
    s.set("_CultureInfo_", culture_info("en-US"));
    host::apply_session_culture(s, thread);

    require_exists(s, pelorin_installation_directory);
    require_exists(s, s.get("_settingsPath_"));
    require_exists(s, s.get("_dataSourcesPath_"));

    s.set("_exePath_", pelorin_installation_directory);
    s.set("_dllPath_", path_join(s, pelorin_installation_directory, py::str("Extensions")));

    py::object settings = read_json(s, s.get("_settingsPath_"), "settings");
    auto solvers = unpack_two(s.call("FindSolverPaths", settings));
    s.set("_Aster_", solvers.first);
    s.set("_PipeStress_", solvers.second);

    py::object data_sources = read_json(s, s.get("_dataSourcesPath_"), "dataSources");
    auto folders = unpack_two(s.call("FindDataProjectPaths", data_sources));
    s.set("_dataPath_", folders.first);
    s.set("_projectPath_", folders.second);

    s.set("_validSetup_", py::bool_(false));
    if (path_exists(s, s.get("_dllPath_"))) {
        // Before the loads: load_dll runs the setup guard itself.
        s.set("_validSetup_", py::bool_(true));
        s.call("load_dll", "Brennic.SDK.dll");
        py::object application = host::import_name(s, "Brennic.SDK", "BrennicApplication");
        s.set("_Application_", host::call(application));
        s.call("load_dll", "Brennic.Pelorin.Core.dll");
        py::object controller = host::import_name(s, "Brennic.Pelorin.Core", "CommandController");
        s.set("_commandController_", host::call(controller));
        py::object bind = s.get("_commandController_").attr("SetApplication");
        host::call(bind, s.get("_Application_"));
    }
    return s.get("_validSetup_");
}

}  // namespace brc
