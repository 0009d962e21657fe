#include "ops.hpp"
#include "projects/projects.hpp"

namespace brc {

namespace projects {

void remove_folder(const Session &s, const py::object &folder) {
    if (!path_exists(s, folder) || !truth(s.os_path("isdir")(folder))) {
        return;
    }
    try {
        // Taken before the change of directory, so that a relative path still names
        // the folder that was tested.
        py::object target = s.os_path("abspath")(folder);
        // abspath drops ".." by text; through a symbolic link that can name another
        // folder than the one tested, which must then be left alone.
        if (!truth(s.os_path("samefile")(target, folder))) {
            return;
        }
        s.os("chdir")(s.os_path("dirname")(target));
        s.get("shutil").attr("rmtree")(target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
}

}  // namespace projects

obj addProjectFolder(const Session &s, obj directory, obj folderName) {
    py::object folder = path_join(s, directory, folderName);
    if (path_exists(s, folder)) {
        return py::str("");
    }
    s.os("makedirs")(folder);
    return folder;
}

obj removeProjectFolder(const Session &s, obj folderDirectory) {
    projects::remove_folder(s, folderDirectory);
    return py::none();
}

}  // namespace brc
