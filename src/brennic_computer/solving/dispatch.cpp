#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "host/bridge.hpp"
#include "ops.hpp"
#include "solving/programs.hpp"

namespace brc {

namespace {

void require_kyrel(const obj &kyrel) {
    if (kyrel.is_none()) {
        raise(PyExc_OSError, py::str("Invalid kyrel."));
    }
}

void require_kind(const Session &s, const obj &kyrel, const char *code_class, const char *message) {
    s.call("load_dll", "Brennic.Pelorin.Core.dll");
    py::object code = host::import_name(s, "Brennic.Pelorin.Core", code_class);
    if (!is_instance(kyrel.attr("CalculationCode"), code)) {
        raise(PyExc_OSError, py::str(message));
    }
}

// The largest thread-state id of the interpreter. Ids are unique and never reused,
// so a state with a larger one was made later. The walk holds the GIL but not the
// runtime's lock: a state is added at the head without the GIL (a host thread in
// PyGILState_Ensure), which never unlinks one being walked, and removed only by its
// own thread at its end, with the GIL held (no code in this process deletes
// another thread's state).
std::uint64_t newest_thread_state() {
    std::uint64_t newest = 0;
    for (PyThreadState *state = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
         state != nullptr; state = PyThreadState_Next(state)) {
        newest = std::max(newest, state->id);
    }
    return newest;
}

// The outermost frame of the thread `ident` while it runs Python code, from the
// interpreter's own table of running threads (read under the runtime's lock, which
// threads the host starts may take at any moment); None when no such thread runs.
py::object outermost_frame(unsigned long ident) {
    PyObject *current_frames = PySys_GetObject("_current_frames");  // borrowed
    if (current_frames == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "sys._current_frames is gone");
        throw py::error_already_set();
    }
    py::object frames = invoke(py::handle(current_frames));
    py::object key = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLong(ident));
    if (!key) {
        throw py::error_already_set();
    }
    PyObject *found = PyDict_GetItemWithError(frames.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::none();
    }
    py::object frame = py::reinterpret_borrow<py::object>(found);
    for (;;) {
        PyObject *back = reinterpret_cast<PyObject *>(
            PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.ptr())));
        if (back == nullptr) {
            return frame;
        }
        frame = py::reinterpret_steal<py::object>(back);
    }
}

std::optional<unsigned long> ident_of(const py::object &thread, const char *name) {
    PyObject *value = PyObject_GetAttrString(thread.ptr(), name);
    if (value == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<unsigned long> ident;
    if (value != Py_None) {
        unsigned long number = PyLong_AsUnsignedLong(value);
        if (PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            ident = number;
        }
    }
    Py_DECREF(value);
    return ident;
}

// What the wait does with interrupts. The first one (the exception that started
// the wait) is held by the caller; each later one stops the solver programs that
// the worker started, so that its run ends, and becomes the exception that goes on,
// with the one before as its context.
class Interrupts {
public:
    Interrupts(const py::object &thread, const programs::Solve &solve, PyObject *first)
        : thread_(thread), solve_(solve), latest_(first) {}
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;
    ~Interrupts() { Py_XDECREF(raised_); }

    // Between two looks at the worker: other threads run, and signal handlers.
    void pause() {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() == 0) {
            return;
        }
        PyObject *raised = PyErr_GetRaisedException();
        set_context(raised, Py_NewRef(latest_));
        Py_XDECREF(raised_);
        raised_ = raised;
        latest_ = raised;
        if (std::optional<unsigned long> worker = ident_of(thread_, "native_id")) {
            programs::stop_started_by(*worker, solve_);
        }
    }

    // The exception that ends the wait, if a later interrupt came: set as the error.
    bool restore_latest() {
        if (raised_ == nullptr) {
            return false;
        }
        PyErr_SetRaisedException(raised_);
        raised_ = nullptr;
        return true;
    }

private:
    const py::object &thread_;
    const programs::Solve &solve_;
    PyObject *latest_;             // borrowed: the first exception or raised_
    PyObject *raised_ = nullptr;   // owned: the latest later interrupt
};

// A signal handler that raises (Ctrl-C) can interrupt start() or join() while the
// worker is inside the host's run. Letting the exception go on at once leaves the
// worker to come back from .NET while the interpreter and the bridge shut down, and
// the process then hangs or dies. Python's thread object cannot tell when the worker
// has ended any more (an interrupted join marks it stopped; an interrupted start
// may leave it without an ident yet), so the wait watches the worker run: its
// outermost frame, which a later thread given the same ident does not share.
// Returns true when a later interrupt replaced the first (then set as the error).
bool wait_for_worker_end(const py::object &thread, std::uint64_t before, const programs::Solve &solve,
                         const py::error_already_set &first) {
    Interrupts interrupts(thread, solve, first.value().ptr());
    std::optional<unsigned long> ident = ident_of(thread, "ident");
    // Not started far enough to have an ident: start() made its thread state before
    // the thread ran, so while no state younger than the call is left, nothing of
    // the worker runs; otherwise it names itself soon.
    while (!ident) {
        bool younger = false;
        for (PyThreadState *state = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
             state != nullptr && !younger; state = PyThreadState_Next(state)) {
            younger = state->id > before;
        }
        if (!younger) {
            return interrupts.restore_latest();
        }
        interrupts.pause();
        ident = ident_of(thread, "ident");
    }
    const py::object frame = outermost_frame(*ident);
    if (frame.is_none()) {
        return interrupts.restore_latest();
    }
    while (outermost_frame(*ident).is(frame)) {
        interrupts.pause();
    }
    return interrupts.restore_latest();
}

// The solver classes want a thread of their own with COM initialised on it, which
// the body does itself. The caller waits in Python's join(), which lets go of the
// GIL; an exception in the body stays on the worker, where Python's thread
// machinery reports it, and the caller learns the outcome from _Solution_ alone.
obj run_on_worker(const Session &s, const char *body, const obj &kyrel, const obj &kyrelFilename,
                  const obj &directory) {
    py::object thread_class = attr(s.get("threading"), "Thread");
    py::object target = s.get(body);
    py::tuple run_args = py::make_tuple(kyrel, kyrelFilename, directory);
    py::object keywords = py::reinterpret_steal<py::object>(
        PyTuple_Pack(2, interned("target"), interned("args")));
    if (!keywords) {
        throw py::error_already_set();
    }
    PyObject *argv[] = {target.ptr(), run_args.ptr()};
    py::object sta_thread = py::reinterpret_steal<py::object>(
        PyObject_Vectorcall(thread_class.ptr(), argv, 0, keywords.ptr()));
    if (!sta_thread) {
        throw py::error_already_set();
    }
    // The attribute rather than the deprecated setDaemon(): same effect, no warning.
    set_attr(sta_thread, "daemon", py::handle(Py_True));
    const std::uint64_t before = newest_thread_state();
    const programs::Solve solve;
    try {
        invoke(attr(sta_thread, "start"));
        invoke(attr(sta_thread, "join"));
    } catch (py::error_already_set &first) {
        // The exception is held by the handler while the wait runs; it goes on
        // unchanged, unless a later interrupt ended the run.
        if (wait_for_worker_end(sta_thread, before, solve, first)) {
            throw py::error_already_set();
        }
        throw;
    }
    return s.get("_Solution_");
}

obj run_aster(const Session &s, const obj &kyrel, const obj &kyrelFilename, const obj &directory) {
    if (s.get("_Aster_").is_none()) {
        return py::none();
    }
    s.call("load_dll", "Brennic.SDK.dll");
    s.call("load_dll", "Brennic.Helper.dll");
    s.call("load_dll", "Brennic.Aster.Core.dll");
    return run_on_worker(s, "_AsterSolve", kyrel, kyrelFilename, directory);
}

obj run_pipestress(const Session &s, const obj &kyrel, const obj &kyrelFilename,
                   const obj &directory) {
    if (s.get("_PipeStress_").is_none()) {
        return py::none();
    }
    s.call("load_dll", "Brennic.SDK.dll");
    s.call("load_dll", "Brennic.PipeStress.Core.dll");
    return run_on_worker(s, "_PipeStressSolve", kyrel, kyrelFilename, directory);
}

}  // namespace

obj solvePipingModel(const Session &s, obj kyrel, obj kyrelFilename, obj solvername, obj directory) {
    require_kyrel(kyrel);
    require_kind(s, kyrel, "PipingCode", "The kyrel is not a piping model.");
    s.set("_Solution_", py::none());
    if (equals(solvername, py::str("Aster"))) {
        return run_aster(s, kyrel, kyrelFilename, directory);
    }
    if (equals(solvername, py::str("PipeStress"))) {
        return run_pipestress(s, kyrel, kyrelFilename, directory);
    }
    print_line(s, py::str("Invalid solver name. use 'Aster' or 'PipeStress'."));
    return py::none();
}

obj solveStructureModel(const Session &s, obj kyrel, obj kyrelFilename, obj directory) {
    require_kyrel(kyrel);
    require_kind(s, kyrel, "StructureCode", "The kyrel is not a structure model.");
    s.set("_Solution_", py::none());
    return run_aster(s, kyrel, kyrelFilename, directory);
}

}  // namespace brc
