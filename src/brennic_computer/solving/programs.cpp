#include "solving/programs.hpp"

#if defined(__linux__)

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brc::programs {

namespace {

// The children that the threads of `pid` forked, as the kernel lists them per
// thread; with `only_thread`, the children of that one thread.
void children_of(pid_t pid, long only_thread, std::vector<pid_t> &out) {
    std::vector<long> threads;
    if (only_thread > 0) {
        threads.push_back(only_thread);
    } else {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        if (DIR *dir = opendir(tasks.c_str())) {
            while (const dirent *ep = readdir(dir)) {
                char *end = nullptr;
                long tid = std::strtol(ep->d_name, &end, 10);
                if (tid > 0 && end != nullptr && *end == '\0') {
                    threads.push_back(tid);
                }
            }
            closedir(dir);
        }
    }
    for (long tid : threads) {
        const std::string file =
            "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children";
        if (FILE *f = std::fopen(file.c_str(), "re")) {
            long child;
            while (std::fscanf(f, "%ld", &child) == 1) {
                out.push_back(static_cast<pid_t>(child));
            }
            std::fclose(f);
        }
    }
}

}  // namespace

std::uint64_t now() { return 0; }  // the worker's own children are this solve's

int stop_started_by(unsigned long native_id, std::uint64_t) {
    std::vector<pid_t> found;
    children_of(getpid(), static_cast<long>(native_id), found);
    // The whole tree is listed before anything is stopped: a program stopped first
    // would hand its own children over to another parent.
    for (size_t i = 0; i < found.size(); ++i) {
        children_of(found[i], 0, found);
    }
    int stopped = 0;
    for (pid_t pid : found) {
        if (kill(pid, SIGKILL) == 0) {
            ++stopped;
        }
    }
    return stopped;
}

}  // namespace brc::programs

#elif defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

namespace brc::programs {

namespace {

std::uint64_t as_number(const FILETIME &t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::uint64_t now() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return as_number(t);
}

// Windows records no parent thread: the programs are this process's children
// created since the solve began, and their children.
int stop_started_by(unsigned long, std::uint64_t since) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    std::vector<PROCESSENTRY32> all;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        all.push_back(entry);
    }
    CloseHandle(snapshot);
    std::vector<DWORD> found{GetCurrentProcessId()};
    int stopped = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        for (const PROCESSENTRY32 &p : all) {
            if (p.th32ParentProcessID != found[i] || p.th32ProcessID == found[i]) {
                continue;
            }
            HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                         p.th32ProcessID);
            if (process == nullptr) {
                continue;
            }
            FILETIME created, exited, kernel, user;
            // A reused parent id cannot pass for a child: the child must be younger.
            if (GetProcessTimes(process, &created, &exited, &kernel, &user) &&
                as_number(created) >= since) {
                found.push_back(p.th32ProcessID);
                if (TerminateProcess(process, 1)) {
                    ++stopped;
                }
            }
            CloseHandle(process);
        }
    }
    return stopped;
}

}  // namespace brc::programs

#else

namespace brc::programs {
std::uint64_t now() { return 0; }
int stop_started_by(unsigned long, std::uint64_t) { return 0; }
}  // namespace brc::programs

#endif
