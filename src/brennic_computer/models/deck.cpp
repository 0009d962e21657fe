#include "ops.hpp"

namespace brc {

obj writeFreFile(const Session & /*s*/, obj /*kyrel*/, obj /*kyrelFilename*/) {
    PyErr_SetString(PyExc_NotImplementedError, "writeFreFile");
    throw py::error_already_set();
}

}  // namespace brc
