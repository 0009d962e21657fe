#include "ops.hpp"

namespace brc {

namespace {

// The last "Value" of the setting `setting` in the sub-family "PATH" of every family
// named `family`. Every family, sub-family and setting is visited: no early stop,
// so the last match in document order wins, and a malformed entry anywhere raises.
py::object last_path_setting(const py::handle &settings, const char *family, const char *setting) {
    py::object result = py::none();
    py::str family_name(family);
    py::str sub_family_name("PATH");
    py::str setting_name(setting);
    for (py::handle fam : py::object(settings[py::str("Families")])) {
        if (!equals(py::object(fam[py::str("Name")]), family_name)) {
            continue;
        }
        for (py::handle sub : py::object(fam[py::str("SubFamilies")])) {
            if (!equals(py::object(sub[py::str("Name")]), sub_family_name)) {
                continue;
            }
            for (py::handle entry : py::object(sub[py::str("Settings")])) {
                if (equals(py::object(entry[py::str("Name")]), setting_name)) {
                    result = entry[py::str("Value")];
                }
            }
        }
    }
    return result;
}

py::object none_if_empty(const py::object &value) {
    return equals(value, py::str("")) ? py::none() : value;
}

}  // namespace

obj FindSolverPaths(const Session & /*s*/, obj settings) {
    py::object aster = last_path_setting(settings, "ASTER", "WINDOWS SOLVER PATH");
    py::object pipestress = last_path_setting(settings, "PIPESTRESS", "SOLVER PATH");
    aster = none_if_empty(aster);
    pipestress = none_if_empty(pipestress);
    return py::make_tuple(aster, pipestress);
}

obj FindDataProjectPaths(const Session & /*s*/, obj dataSources) {
    py::object data = dataSources[py::str("CurrentDatasDirectory")];
    py::object projects = dataSources[py::str("CurrentProjectsDirectory")];
    return py::make_tuple(data, projects);
}

}  // namespace brc
