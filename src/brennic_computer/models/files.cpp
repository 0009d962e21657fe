#include "ops.hpp"

namespace brc {

obj loadKyrel(const Session & /*s*/, obj /*kyrelFilename*/) {
    PyErr_SetString(PyExc_NotImplementedError, "loadKyrel");
    throw py::error_already_set();
}

obj saveKyrel(const Session & /*s*/, obj /*kyrel*/, obj /*kyrelFilename*/) {
    PyErr_SetString(PyExc_NotImplementedError, "saveKyrel");
    throw py::error_already_set();
}

obj getKyrel(const Session & /*s*/, obj /*directory*/) {
    PyErr_SetString(PyExc_NotImplementedError, "getKyrel");
    throw py::error_already_set();
}

}  // namespace brc
