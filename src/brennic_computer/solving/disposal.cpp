#include "ops.hpp"

namespace brc {

obj disposeSolution(const Session &s) {
    py::object solution = s.get("_Solution_");
    if (not_equals(solution, py::none())) {
        solution.attr("Dispose")();
        s.set("_Solution_", py::none());
    }
    try {
        // Only a folder that solve made itself is ever named here; the model's own
        // folder never is, so nothing outside a sandbox can be deleted.
        py::object sandbox = s.get("_tempDirectory_");
        if (truth(sandbox) && truth(s.os_path("isdir")(sandbox))) {
            s.get("shutil").attr("rmtree")(sandbox);
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        s.call("print", "Impossible to delete temp directory :", e.value());
    }
    return py::none();
}

}  // namespace brc
