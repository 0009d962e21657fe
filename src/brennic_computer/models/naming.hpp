#pragma once

#include "session.hpp"

namespace brc::models {

// The input deck of a model file in `folder`: the study's own deck (the file name
// without folder and last extension, with ".fre") when it exists, otherwise the
// folder's shared "conception.fre", whether or not that one exists.
py::object deck_in(const Session &s, const py::handle &folder, const py::handle &kyrelFilename);

}  // namespace brc::models
