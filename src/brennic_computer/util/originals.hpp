#pragma once

#include <Python.h>

// The identity checks behind every native file fast path.
//
// A fast path may stand in for a chain of Python calls only while each object that
// chain would use is still the one bound at import: the module's own globals, the
// functions reached through them, and the functions those call in turn. Whoever
// replaces any of them (a test double, a proxy, a patched `os.listdir`) gets the
// plain route, which sees the replacement exactly as before.
namespace brc::originals {

// Records the originals. Called once by module initialisation, after the module's
// standard-library globals are bound. Never raises: whatever cannot be recorded
// leaves the fast paths that need it switched off.
void capture(PyObject *module);

// The chains that a fast path can stand in for.
enum class Chain {
    // os.listdir, str.lower/endswith, os.path.join, os.path.isfile
    find_first_file,
    // shutil.copytree(directory, target, dirs_exist_ok=True) and copy2 for each file
    tree_copy,
    // shutil.rmtree(path) with the descriptor-based walk
    tree_removal,
};

// The release whose standard library the fast paths stand for. Its plain routes
// differ where it matters: 3.12 removes a tree by recursion, one call per folder,
// while 3.13 and later work through a stack of pending steps (files first, then the
// folders last-listed first, no recursion limit, a vanished entry passed over); 3.14
// moves that walk into shutil._rmtree_impl and _rmtree_safe_fd_step, and its copyfile
// tries os.copy_file_range before sendfile. Read once, at capture, from the running
// interpreter: a release no fast path has been proven against gets the plain routes,
// every one. A new release is added here only once its shutil and os have been read
// against these.
enum class Release { v3_12, v3_13, v3_14, v3_15, other };

// True for the releases whose removal is the stacked walk.
inline bool removes_by_stack(Release r) {
    return r == Release::v3_13 || r == Release::v3_14 || r == Release::v3_15;
}

// True for the releases whose copyfile tries copy_file_range before sendfile.
inline bool copies_by_range_first(Release r) { return r == Release::v3_14 || r == Release::v3_15; }

// The running interpreter's release as recorded at capture (`other` before it).
Release release();

// True when every object `chain` uses is still the original, read through the
// module namespace `globals`. Never raises: a failed lookup only means "not intact",
// and the plain route then meets the same failure itself.
bool intact(PyObject *globals, Chain chain);

// Borrowed originals that the fast paths call or compare against. Valid only after
// intact() returned true for a chain that includes them.
PyObject *shutil_error();   // shutil.Error
PyObject *os_scandir();     // os.scandir
PyObject *shutil_copy2();   // shutil.copy2
PyObject *shutil_copystat();  // shutil.copystat
PyObject *os_makedirs();    // os.makedirs
PyObject *os_readlink();    // os.readlink
PyObject *path_exists();    // os.path.exists

}  // namespace brc::originals
