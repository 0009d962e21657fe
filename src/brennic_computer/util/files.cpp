#include "ops.hpp"

namespace brc {

obj find_first_file(const Session &s, obj directory, obj ext) {
    py::object names = s.os("listdir")(directory);
    for (py::handle name : names) {
        if (!truth(name.attr("lower")().attr("endswith")(ext))) {
            continue;
        }
        py::object path = path_join(s, directory, name);
        if (truth(s.os_path("isfile")(path))) {
            return path;
        }
    }
    return py::str("");
}

obj copyDirectoryToTemp(const Session &s, obj directory) {
    py::object target = temporary_name(s);
    try {
        s.get("shutil").attr("copytree")(directory, target, py::arg("dirs_exist_ok") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        // The caller never learns the target path, so a partial copy left there
        // would stay on disk for good.
        if (path_exists(s, target)) {
            s.get("shutil").attr("rmtree")(target, py::arg("ignore_errors") = true);
        }
        return py::str("");
    }
    return target;
}

}  // namespace brc
