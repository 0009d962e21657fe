#include "ops.hpp"

namespace brc {

obj solvePipingModel(const Session & /*s*/, obj /*kyrel*/, obj /*kyrelFilename*/, obj /*solvername*/, obj /*directory*/) {
    PyErr_SetString(PyExc_NotImplementedError, "solvePipingModel");
    throw py::error_already_set();
}

obj solveStructureModel(const Session & /*s*/, obj /*kyrel*/, obj /*kyrelFilename*/, obj /*directory*/) {
    PyErr_SetString(PyExc_NotImplementedError, "solveStructureModel");
    throw py::error_already_set();
}

}  // namespace brc
