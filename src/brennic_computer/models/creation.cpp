#include "ops.hpp"

namespace brc {

obj createKyrel(const Session & /*s*/, obj /*module*/) {
    PyErr_SetString(PyExc_NotImplementedError, "createKyrel");
    throw py::error_already_set();
}

obj createPipingKyrel(const Session & /*s*/) {
    PyErr_SetString(PyExc_NotImplementedError, "createPipingKyrel");
    throw py::error_already_set();
}

obj createStructureKyrel(const Session & /*s*/) {
    PyErr_SetString(PyExc_NotImplementedError, "createStructureKyrel");
    throw py::error_already_set();
}

}  // namespace brc
