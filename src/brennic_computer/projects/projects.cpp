/*
 * Creates and deletes project folders. A new project gets its directory first; then a fresh host
 * view model is told to create the project there with its named study. The piping and structure
 * variants only pick the host module and go on through the session's addProject, so both follow
 * the same path. Removal is handed to the shared folder deletion.
 */
#include "host/bridge.hpp"
#include "ops.hpp"
#include "projects/projects.hpp"

namespace brc {

namespace {

obj add_project_of_kind(const Session &s, const obj &directory, const obj &projectName,
                        const obj &studyName, const obj &screenWidth, const obj &screenheight,
                        const char *kind) {
    // Fetched before addProject runs, so an exception here leaves no new folder behind.
    py::object module = host::host_module_member(s, kind);
    return s.call("addProject", directory, projectName, studyName, screenWidth, screenheight,
                  module);
}

}  // namespace

obj addProject(const Session &s, obj directory, obj projectName, obj studyName, obj screenWidth,
               obj screenheight, obj module) {
    py::object projectDirectory = path_join(s, directory, projectName);
    // An existing file or folder at this path ends the call with an empty string and is left
    // untouched; a caller recognises success by the returned path.
    if (path_exists(s, projectDirectory)) {
        return py::str("");
    }
    s.os("makedirs")(projectDirectory);
    s.call("load_dll", "Brennic.Pelorin.Project.dll");
    py::object view_model_class =
        host::import_name(s, "Brennic.Pelorin.Project", "ProjectViewModel");
    py::object point_class = host::import_name(s, "System.Windows", "Point");
    py::object projectViewModel = view_model_class(py::none());
    py::object position = host::view_position(point_class, screenWidth, screenheight);
    host::call(projectViewModel.attr("CreateNewProject"), projectDirectory, position, py::str(""),
               studyName, module);
    return projectDirectory;
}

obj addPipingProject(const Session &s, obj directory, obj projectName, obj studyName,
                     obj screenWidth, obj screenheight) {
    return add_project_of_kind(s, directory, projectName, studyName, screenWidth, screenheight,
                               "Pelorin");
}

obj addStructureProject(const Session &s, obj directory, obj projectName, obj studyName,
                        obj screenWidth, obj screenheight) {
    return add_project_of_kind(s, directory, projectName, studyName, screenWidth, screenheight,
                               "Strovane");
}

obj removeProject(const Session &s, obj projectDirectory) {
    // A missing folder and a dropped deletion failure both end in None, just like a successful
    // removal.
    projects::remove_folder(s, projectDirectory);
    return py::none();
}

}  // namespace brc
