#pragma once

#include <Python.h>

namespace brc::native {

// The calling thread's state, or null while it holds none: between releasing the
// interpreter and taking it back, and during the unwind that ends a thread Python
// stops at exit (pthread_exit from a wait for the interpreter).
inline PyThreadState *current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    // 3.12's private spelling of the same call: this branch goes with 3.12.
    return _PyThreadState_UncheckedGet();
#endif
}

// A strong reference released on every way out that has a thread state. A thread
// that Python ends at exit unwinds without one, while the main thread tears the
// interpreter down: the reference is then left alone, as no Python may run there.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *stolen) : p_(stolen) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    ~Ref() { reset(); }
    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    PyObject *release() {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject *stolen = nullptr) {
        PyObject *old = p_;
        p_ = stolen;
        if (old != nullptr && current_thread_state() != nullptr) {
            Py_DECREF(old);
        }
    }

private:
    PyObject *p_ = nullptr;
};

}  // namespace brc::native
