#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace brc {

namespace py = pybind11;

// The module's own namespace. Every session global, standard-library module and
// sibling function is looked up here at the moment of use, never cached, so that
// a script which replaces one of them sees the effect on the next call.
class Session {
public:
    explicit Session(py::dict globals) : globals_(std::move(globals)) {}

    // Module global first, then builtins, as Python's own global lookup does.
    py::object get(const char *name) const;
    void set(const char *name, const py::handle &value) const;

    template <typename... Args>
    py::object call(const char *name, Args &&...args) const {
        py::object fn = get(name);
        return fn(std::forward<Args>(args)...);
    }

    // os.path.<name>, looked up through the module's `os` global.
    py::object os_path(const char *name) const;
    py::object os(const char *name) const;

    const py::dict &globals() const { return globals_; }

private:
    py::dict globals_;
};

// The interpreter's `builtins` module, whatever the calling frame's __builtins__ is.
py::object builtins_module();

// Python truth test (`bool(x)`), raising what __bool__ raises.
bool truth(const py::handle &value);
// `a == b` and `a != b` with Python semantics, including the truth test of the result.
bool equals(const py::handle &a, const py::handle &b);
bool not_equals(const py::handle &a, const py::handle &b);
bool less_than(const py::handle &a, const py::handle &b);
bool is_instance(const py::handle &value, const py::handle &cls);

// An error raised while `handled` was being handled names it as its __context__, as
// Python does for an exception raised in an except or finally block.
void chain_context(const py::error_already_set &raised, const py::error_already_set &handled);

// Raises `type(message)`.
[[noreturn]] void raise(PyObject *type, const py::handle &message);

// `str(a) + str(b) + ...` for message texts built around caller-supplied values.
py::str text(std::initializer_list<py::handle> parts);

// `first, second = value`, with the errors Python's unpacking gives.
std::pair<py::object, py::object> unpack_two(const py::handle &value);

// print(value) through the module's `print`, so redirections of sys.stdout see it.
void print_line(const Session &s, const py::handle &value);

// The setup guard: the first step of every guarded operation.
void guard(const Session &s);

// Convenience wrappers for the file-system checks that almost every operation makes.
bool path_exists(const Session &s, const py::handle &path);
py::object path_join(const Session &s, const py::handle &a, const py::handle &b);

// `os.path.join(tempfile.gettempdir(), str(uuid.uuid4()))`, evaluated in Python's order:
// a fresh, uniquely named path in the temporary folder (nothing is created).
py::object temporary_name(const Session &s);

}  // namespace brc
