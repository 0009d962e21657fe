#include "ops.hpp"

namespace brc {

obj createCommand(const Session & /*s*/, obj /*commandName*/, obj /*kyrel*/) {
    PyErr_SetString(PyExc_NotImplementedError, "createCommand");
    throw py::error_already_set();
}

obj executeCommand(const Session & /*s*/, obj /*command*/) {
    PyErr_SetString(PyExc_NotImplementedError, "executeCommand");
    throw py::error_already_set();
}

}  // namespace brc
