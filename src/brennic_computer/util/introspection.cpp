#include "ops.hpp"

namespace brc {

obj inspectClass(const Session & /*s*/, obj /*instance*/, obj /*indent*/) {
    PyErr_SetString(PyExc_NotImplementedError, "inspectClass");
    throw py::error_already_set();
}

obj findNameSpaceAndAssembly(const Session & /*s*/, obj /*className*/) {
    PyErr_SetString(PyExc_NotImplementedError, "findNameSpaceAndAssembly");
    throw py::error_already_set();
}

}  // namespace brc
