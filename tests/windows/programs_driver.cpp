// The Windows-only code of the module, run under Windows (or wine) by
// scripts/check-windows.sh: which programs a solve stops, and which programs a
// campaign's worker holds and stops.
//
//   programs_driver            runs every case, prints one line per check, exits 1 on a failure
//   programs_driver sleep      a program that runs until stopped
//   programs_driver parent     starts a "sleep" child of its own, then runs until stopped
//   programs_driver holder     holds its programs, starts a "parent", runs until stopped
#include "solving/programs.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace programs = brc::programs;

namespace {

int failures = 0;

void check(bool ok, const char *what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    std::fflush(stdout);
    if (!ok) {
        ++failures;
    }
}

std::wstring self_path() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

// Starts this program with `role`; the handle is the caller's to close.
HANDLE start(const wchar_t *role) {
    std::wstring line = L"\"" + self_path() + L"\" " + role;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("CreateProcess failed: %lu\n", GetLastError());
        return nullptr;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// The child of `parent` once it has one (up to 20 s), opened to be waited for, stopped
// and asked its id.
HANDLE child_of(HANDLE parent) {
    const DWORD parent_id = parent == nullptr ? 0 : GetProcessId(parent);
    if (parent_id == 0) {
        return nullptr;  // id 0 is every orphan's parent
    }
    for (int tries = 0; tries < 400; ++tries) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 entry;
        entry.dwSize = sizeof entry;
        DWORD found = 0;
        for (BOOL more = Process32First(snapshot, &entry); more && found == 0;
             more = Process32Next(snapshot, &entry)) {
            if (entry.th32ParentProcessID == parent_id) {
                found = entry.th32ProcessID;
            }
        }
        CloseHandle(snapshot);
        if (found != 0) {
            return OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, found);
        }
        Sleep(50);
    }
    return nullptr;
}

bool ended(HANDLE process, DWORD wait_ms = 10000) {
    return process != nullptr && WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0;
}

bool running(HANDLE process) {
    return process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

void finish(HANDLE process) {
    if (process != nullptr) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
}

// Creation times have the system clock's resolution: programs a few ticks apart.
void tick() { Sleep(100); }

// A solve stops the children started since it began, and theirs; an older child,
// and one started while another solve was in flight, are left alone.
void solve_stops_what_it_started() {
    HANDLE older = start(L"sleep");
    tick();
    int stopped = 0;
    HANDLE sleeper = nullptr, parent = nullptr, grandchild = nullptr, other = nullptr;
    {
        programs::Solve solve;
        tick();
        sleeper = start(L"sleep");
        parent = start(L"parent");
        grandchild = child_of(parent);
        check(grandchild != nullptr, "the parent started its child");
        {
            programs::Solve concurrent;
            tick();
            other = start(L"sleep");
            tick();
            stopped = programs::stop_started_by(0, solve);
        }
    }
    check(stopped == 3, "three programs stopped: two children and a grandchild");
    check(ended(sleeper) && ended(parent) && ended(grandchild), "the solve's programs ended");
    check(running(older), "a child older than the solve left alone");
    check(running(other), "a child started while another solve was in flight left alone");
    for (HANDLE h : {older, other, sleeper, parent, grandchild}) {
        finish(h);
    }
    {
        programs::Solve later;
        HANDLE after = start(L"sleep");
        tick();
        check(programs::stop_started_by(0, later) == 1 && ended(after),
              "a solve alone again stops its child: the ended solves are forgotten");
        finish(after);
    }
}

// A worker that holds its programs takes them with it when it ends, however it ends.
void held_programs_end_with_their_worker() {
    HANDLE holder = start(L"holder");
    HANDLE parent = child_of(holder);
    HANDLE grandchild = parent == nullptr ? nullptr : child_of(parent);
    check(grandchild != nullptr, "the holder's programs started");
    TerminateProcess(holder, 1);
    check(ended(holder), "the holder ended");
    check(ended(parent), "its child ended with it");
    check(ended(grandchild), "its grandchild ended with it");
    for (HANDLE h : {holder, parent, grandchild}) {
        finish(h);
    }
}

// A worker stops every program it holds, at any depth, and goes on itself.
void held_programs_stopped_by_their_worker() {
    check(programs::stop_held_programs() == 0, "nothing stopped before the worker holds its programs");
    check(programs::hold_programs(), "the worker holds its programs");
    check(programs::hold_programs(), "holding twice is holding");
    HANDLE sleeper = start(L"sleep");
    HANDLE parent = start(L"parent");
    HANDLE grandchild = child_of(parent);
    check(grandchild != nullptr, "the parent started its child");
    check(programs::stop_held_programs() == 3, "three programs stopped");
    check(ended(sleeper) && ended(parent) && ended(grandchild), "they ended; the worker runs on");
    check(programs::stop_held_programs() == 0, "a second stop finds nothing");
    for (HANDLE h : {sleeper, parent, grandchild}) {
        finish(h);
    }
}

void run_until_stopped() {
    Sleep(INFINITE);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "sleep") {
        run_until_stopped();
    } else if (role == "parent") {
        start(L"sleep");
        run_until_stopped();
    } else if (role == "holder") {
        if (!programs::hold_programs()) {
            return 2;
        }
        start(L"parent");
        run_until_stopped();
    }
    held_programs_end_with_their_worker();
    solve_stops_what_it_started();
    held_programs_stopped_by_their_worker();
    std::printf("%s\n", failures == 0 ? "all passed" : "some FAILED");
    return failures == 0 ? 0 : 1;
}
