#include "ops.hpp"

namespace brc {

obj pipestress_solve(const Session & /*s*/, obj /*kyrel*/, obj /*kyrelFilename*/, obj /*directory*/) {
    PyErr_SetString(PyExc_NotImplementedError, "pipestress_solve");
    throw py::error_already_set();
}

obj aster_solve(const Session & /*s*/, obj /*kyrel*/, obj /*kyrelFilename*/, obj /*directory*/) {
    PyErr_SetString(PyExc_NotImplementedError, "aster_solve");
    throw py::error_already_set();
}

}  // namespace brc
