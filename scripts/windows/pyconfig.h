/* The configuration of CPython 3.12 for Windows x64 that an extension module sees,
 * for building this project's module with MinGW-w64 GCC on another machine: only
 * what the public headers read, with the values of the interpreter's own Windows
 * build (LLP64: long is 32 bits, pointers and size_t 64).
 *
 * It stands in front of the interpreter's own include folder (scripts/check-windows.sh
 * stages that folder with this file in place of the host's pyconfig.h). */
#ifndef BRC_WINDOWS_PYCONFIG_H
#define BRC_WINDOWS_PYCONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this configuration is for Windows x64 only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define PY_HAVE_THREAD_NATIVE_ID

/* python312.dll: every C-API name is imported from it. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_LONG_LONG 1
#define HAVE_DYNAMIC_LOADING
#define WITH_DOC_STRINGS 1

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_LONG_DOUBLE 8 /* MSVC's; GCC's is wider, and no C-API signature takes one */
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF_HKEY 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define ALIGNOF_MAX_ALIGN_T 8

/* wchar_t is UTF-16 here, as Py_UNICODE's users expect on Windows. */
#define Py_WCHAR_SIZE 2
#define HAVE_USABLE_WCHAR_T 1

#define PY_SSIZE_T_CLEAN 1
#define PLATFORM "win32"

#endif /* BRC_WINDOWS_PYCONFIG_H */
