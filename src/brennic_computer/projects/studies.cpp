/*
 * Adds, removes and duplicates studies inside an existing project. Each operation loads the host
 * assembly, finds the project file from the folder's name and loads it into a new view model, so
 * no model is kept between calls. Removing and duplicating first make the named study current,
 * because the host methods they use act on the current study. A missing project or study is
 * answered with None, not an error.
 */
#include "host/bridge.hpp"
#include "ops.hpp"
#include "projects/projects.hpp"

namespace brc {

namespace projects {

py::object project_file(const Session &s, const py::object &project_directory) {
    // For "/work/plant.v2" the basename is "plant.v2" and the stem "plant", which gives
    // "/work/plant.v2/plant.project". Only the last extension goes: "a.b.c" becomes "a.b".
    py::object stem = s.os_path("splitext")(s.os_path("basename")(project_directory))[py::int_(0)];
    return path_join(s, project_directory, stem + py::str(".project"));
}

std::optional<py::object> open_project(const Session &s, const py::handle &view_model_class,
                                       const py::object &project_directory) {
    py::object projectFilename = project_file(s, project_directory);
    // Tested before the model is built, so a folder without a project file costs no host object.
    if (!path_exists(s, projectFilename)) {
        return std::nullopt;
    }
    py::object projectViewModel = view_model_class(py::none());
    host::call(projectViewModel.attr("LoadFromFile"), projectFilename);
    return projectViewModel;
}

}  // namespace projects

namespace {

py::object get_study(const py::object &projectViewModel, const obj &studyName) {
    return host::call(projectViewModel.attr("GetStudy"), studyName);
}

py::object project_view_model_class(const Session &s) {
    return host::import_name(s, "Brennic.Pelorin.Project", "ProjectViewModel");
}

// The project of `projectDirectory` with `studyName` as its current study; nothing
// when the project file or the study is missing.
std::optional<py::object> open_at_study(const Session &s, const obj &projectDirectory,
                                        const obj &studyName) {
    py::object view_model_class = project_view_model_class(s);
    auto projectViewModel = projects::open_project(s, view_model_class, projectDirectory);
    // The order matters: the model is dereferenced only once it is known to exist. GetStudy
    // signals an unknown name with None.
    if (!projectViewModel || get_study(*projectViewModel, studyName).is_none()) {
        return std::nullopt;
    }
    host::call(projectViewModel->attr("SetCurrentStudy"), studyName);
    return projectViewModel;
}

obj add_study_of_kind(const Session &s, const obj &projectDirectory, const obj &studyName,
                      const obj &screenWidth, const obj &screenheight, const char *kind) {
    // Only the module differs between the two kinds; the checks and the creation itself are left
    // to addStudy.
    py::object module = host::host_module_member(s, kind);
    return s.call("addStudy", projectDirectory, studyName, screenWidth, screenheight, module);
}

}  // namespace

obj addStudy(const Session &s, obj projectDirectory, obj studyName, obj screenWidth,
             obj screenheight, obj module) {
    s.call("load_dll", "Brennic.Pelorin.Project.dll");
    py::object view_model_class = project_view_model_class(s);
    py::object point_class = host::import_name(s, "System.Windows", "Point");
    auto projectViewModel = projects::open_project(s, view_model_class, projectDirectory);
    if (!projectViewModel) {
        return py::none();
    }
    // A name already in use adds nothing. The caller gets the same None as for a missing project,
    // so the two cases look alike from outside.
    if (!get_study(*projectViewModel, studyName).is_none()) {
        return py::none();
    }
    py::object position = host::view_position(point_class, screenWidth, screenheight);
    host::call(projectViewModel->attr("AddEmptyStudy"), position, module, studyName);
    // Asked for again by name, so the result is the study as the project now holds it.
    return get_study(*projectViewModel, studyName);
}

obj addPipingStudy(const Session &s, obj projectDirectory, obj studyName, obj screenWidth,
                   obj screenheight) {
    return add_study_of_kind(s, projectDirectory, studyName, screenWidth, screenheight, "Pelorin");
}

obj addStructureStudy(const Session &s, obj projectDirectory, obj studyName, obj screenWidth,
                      obj screenheight) {
    return add_study_of_kind(s, projectDirectory, studyName, screenWidth, screenheight,
                             "Strovane");
}

obj removeStudy(const Session &s, obj projectDirectory, obj studyName) {
    s.call("load_dll", "Brennic.Pelorin.Project.dll");
    auto projectViewModel = open_at_study(s, projectDirectory, studyName);
    if (projectViewModel) {
        // Takes no name: it relies on open_at_study having made the requested study current.
        projectViewModel->attr("DeleteCurrentStudy")();
    }
    return py::none();
}

obj duplicateStudy(const Session &s, obj projectDirectory, obj studyName, obj copyStudyName) {
    s.call("load_dll", "Brennic.Helper.dll");
    s.call("load_dll", "Brennic.Pelorin.Project.dll");
    auto projectViewModel = open_at_study(s, projectDirectory, studyName);
    if (!projectViewModel) {
        return py::none();
    }
    projectViewModel->attr("DuplicateCurrentStudy")();
    // The host names the copy; it is made current by that name before taking the caller's.
    py::object newStudyName = projectViewModel->attr("GetCurrentStudyName")();
    host::call(projectViewModel->attr("SetCurrentStudy"), newStudyName);
    // Renaming also works on the current study, so it must come after the copy is selected.
    // Duplicating "A" as "B" selects the copy under its host-given name, then renames it "B".
    host::call(projectViewModel->attr("RenameCurrentStudy"), copyStudyName);
    return py::none();
}

}  // namespace brc
