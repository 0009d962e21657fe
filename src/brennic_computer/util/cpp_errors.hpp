#pragma once

// The C++ errors that reach a C entry point, as Python errors. Free of pybind11, so
// that the native paths (plain C API) and the function table share one translation.
#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <new>
#include <stdexcept>

namespace brc {

// Called from a catch block with the GIL held; always returns nullptr.
inline PyObject *raise_current_cpp_error() {
    try {
        throw;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind &) {
        // A thread that Python ends at exit: it must unwind to its start.
        throw;
    }
#endif
    catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

}  // namespace brc
