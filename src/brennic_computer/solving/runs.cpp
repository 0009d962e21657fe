#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "host/bridge.hpp"
#include "models/naming.hpp"
#include "ops.hpp"

namespace brc {

namespace {

// COM is initialised outside the bracket (a failed CoInitialize has nothing to
// undo) and released on every way out of the work, as a finally block would:
// exceptions that are not Exceptions (SystemExit, KeyboardInterrupt) included,
// each passing on unchanged. A release that fails itself replaces the error in
// flight and names it as its context, as Python does.
template <typename Work>
void in_com_apartment(const Session &s, Work &&work) {
    host::co_initialize(s);
    try {
        work();
    } catch (py::error_already_set &in_flight) {
        try {
            host::co_uninitialize(s);
        } catch (py::error_already_set &release) {
            chain_context(release, in_flight);
            throw;
        }
        throw;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind &) {
        // The interpreter is ending this daemon thread at exit (pthread_exit): it no
        // longer holds the interpreter, so no Python may run here.
        throw;
    }
#endif
    catch (...) {
        host::co_uninitialize(s);
        throw;
    }
    host::co_uninitialize(s);
}

// The solution takes the solver over: it is disposed with the solution, not here.
void keep_solution(const Session &s, const py::handle &solution_class, const py::handle &solver) {
    s.set("_Solution_", solution_class(py::none(), solver));
}

bool succeeded(const py::handle &status) { return equals(status, py::int_(0)); }

// The solver classes start their program in a working folder of their own (the
// input's folder), where a relative path names another file or none: they are
// handed paths that hold from any folder. The empty thf path means "none" and
// stays empty.
py::object for_the_program(const Session &s, const py::object &path) {
    if (!truth(path)) {
        return path;
    }
    return invoke(s.os_path("abspath"), path);
}

void run_pipestress(const Session &s, const obj &kyrel, const obj &kyrelFilename,
                    const obj &directory) {
    py::object frefile = models::deck_in(s, directory, kyrelFilename);
    if (!path_exists(s, frefile)) {
        s.call("writeFreFile", kyrel, kyrelFilename);
    }
    py::object thffile = s.call("find_first_file", directory, ".thf");

    py::object solver_class = host::import_name(s, "Brennic.PipeStress.Core", "PipeStressSolver");
    py::object solution_class = host::import_name(s, "Brennic.Pelorin.Core", "Solution");
    py::object solver = host::call(solver_class, s.get("_PipeStress_"), kyrel,
                                   for_the_program(s, frefile), for_the_program(s, thffile));
    set_attr(solver, "IgnoreWarnings", py::bool_(true));
    if (!succeeded(invoke(attr(solver, "Run")))) {
        invoke(attr(solver, "Dispose"));
        return;
    }
    if (invoke(attr(solver, "GetAnalysisModel")).is_none()) {
        // No solution takes the solver over, and nothing else holds it.
        invoke(attr(solver, "Dispose"));
        return;
    }
    keep_solution(s, solution_class, solver);
}

void run_aster(const Session &s, const obj &kyrel, const obj &kyrelFilename, const obj &directory) {
    py::object thffile = s.call("find_first_file", directory, ".thf");
    host::add_reference(s, py::str("mscorlib"));
    host::apply_session_culture(s, host::import_name(s, "System.Threading", "Thread"));

    py::object solver_class = host::import_name(s, "Brennic.Aster.Core", "AsterSolver");
    py::object solution_class = host::import_name(s, "Brennic.Pelorin.Core", "Solution");
    py::bool_ keepDistantModels(false);
    py::object solver = host::call(solver_class, s.get("_Aster_"), kyrel,
                                   for_the_program(s, kyrelFilename),
                                   for_the_program(s, thffile), py::bool_(false));
    set_attr(solver, "IgnoreWarnings", py::bool_(true));
    if (less_than(invoke(attr(solver, "BuildAnalysisModel"), keepDistantModels), py::int_(0))) {
        invoke(attr(solver, "Dispose"));
        return;
    }
    if (!succeeded(invoke(attr(solver, "Run")))) {
        invoke(attr(solver, "Dispose"));
        return;
    }
    keep_solution(s, solution_class, solver);
}

}  // namespace

obj pipestress_solve(const Session &s, obj kyrel, obj kyrelFilename, obj directory) {
    s.set("_Solution_", py::none());
    in_com_apartment(s, [&] { run_pipestress(s, kyrel, kyrelFilename, directory); });
    return py::none();
}

obj aster_solve(const Session &s, obj kyrel, obj kyrelFilename, obj directory) {
    s.set("_Solution_", py::none());
    in_com_apartment(s, [&] { run_aster(s, kyrel, kyrelFilename, directory); });
    return py::none();
}

}  // namespace brc
