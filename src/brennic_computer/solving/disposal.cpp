#include "ops.hpp"
#include "util/native_files.hpp"
#include "util/ref.hpp"

namespace brc {

obj disposeSolution(const Session &s) {
    if (not_equals(s.get("_Solution_"), py::none())) {
        s.get("_Solution_").attr("Dispose")();
        s.set("_Solution_", py::none());
    }
    try {
        // Only a folder that solve made itself is ever named here; the model's own
        // folder never is, so nothing outside a sandbox can be deleted.
        if (truth(s.get("_tempDirectory_")) && truth(s.os_path("isdir")(s.get("_tempDirectory_")))) {
            // Held as native::Ref: the removal may be the frame that a daemon thread
            // ended at exit unwinds with no thread state.
            native::Ref folder(s.get("_tempDirectory_").release().ptr());
            native::Ref removed(native::remove_tree(s.globals_ptr(), folder.get()));
            if (!removed && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            if (!removed) {
                invoke(attr(s.get("shutil"), "rmtree"), py::handle(folder.get()));
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        try {
            s.call("print", "Impossible to delete temp directory :", e.value());
        } catch (py::error_already_set &report) {
            chain_context(report, e);
            throw;
        }
    }
    return py::none();
}

}  // namespace brc
