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

// `with open(path, "r", encoding="utf-8") as f: return json.load(f)`
py::object read_json(const Session &s, const py::handle &path) {
    py::object file = s.call("open", path, "r", py::arg("encoding") = "utf-8");
    py::object exit = file.attr("__exit__");
    py::object entered = file.attr("__enter__")();
    py::object parsed;
    try {
        parsed = s.get("json").attr("load")(entered);
    } catch (py::error_already_set &e) {
        if (!truth(exit(e.type(), e.value(), e.trace()))) {
            throw;
        }
        return py::none();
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

    py::object settings = read_json(s, s.get("_settingsPath_"));
    auto solvers = unpack_two(s.call("FindSolverPaths", settings));
    s.set("_Aster_", solvers.first);
    s.set("_PipeStress_", solvers.second);

    py::object data_sources = read_json(s, s.get("_dataSourcesPath_"));
    auto folders = unpack_two(s.call("FindDataProjectPaths", data_sources));
    s.set("_dataPath_", folders.first);
    s.set("_projectPath_", folders.second);

    s.set("_validSetup_", py::bool_(false));
    if (path_exists(s, s.get("_dllPath_"))) {
        // Before the loads: load_dll runs the setup guard itself.
        s.set("_validSetup_", py::bool_(true));
        s.call("load_dll", "Brennic.SDK.dll");
        py::object application = host::import_name(s, "Brennic.SDK", "BrennicApplication");
        s.set("_Application_", application());
        s.call("load_dll", "Brennic.Pelorin.Core.dll");
        py::object controller = host::import_name(s, "Brennic.Pelorin.Core", "CommandController");
        s.set("_commandController_", controller());
        s.get("_commandController_").attr("SetApplication")(s.get("_Application_"));
    }
    return s.get("_validSetup_");
}

}  // namespace brc
