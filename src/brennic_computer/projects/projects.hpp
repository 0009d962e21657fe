#pragma once

#include <optional>

#include "session.hpp"

// What the project and study operations share: one way to delete a folder and one
// way to find and open a project's file.
namespace brc::projects {

// Deletes `folder` with its content and leaves the working directory at its parent.
// Missing paths and non-folders are left alone; failures of the deletion are dropped.
void remove_folder(const Session &s, const py::object &folder);

// The project file of a project folder: the folder's last component, less its last
// extension, with ".project", inside that folder.
py::object project_file(const Session &s, const py::object &project_directory);

// A fresh project model holding the project of `project_directory`, or nothing when
// the folder has no project file.
std::optional<py::object> open_project(const Session &s, const py::handle &view_model_class,
                                       const py::object &project_directory);

}  // namespace brc::projects
