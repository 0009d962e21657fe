#include "solving/programs.hpp"

#if defined(__linux__)

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The members of the process group `group` other than this process, that are not
// already gone (a zombie waits for its parent, it runs nothing).
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> found;
    const pid_t me = getpid();
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        return found;
    }
    while (const dirent *ep = readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(ep->d_name, &end, 10);
        if (pid <= 0 || end == nullptr || *end != '\0' || pid == me) {
            continue;
        }
        const std::string file = "/proc/" + std::string(ep->d_name) + "/stat";
        FILE *f = std::fopen(file.c_str(), "re");
        if (f == nullptr) {
            continue;
        }
        // The name in parentheses may hold anything, parentheses and spaces too:
        // the fields are read after its last closing parenthesis.
        char line[1024];
        const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[n] = '\0';
        const char *close = std::strrchr(line, ')');
        char state = 0;
        long parent = 0, pgrp = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 &&
            pgrp == group && state != 'Z' && state != 'X') {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

Solve::Solve() : since_(0), serial_(0) {}  // the worker's own children are this solve's
Solve::~Solve() = default;

int stop_started_by(unsigned long native_id, const Solve &) {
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

namespace {
std::atomic<bool> held{false};
}  // namespace

bool hold_programs() {
    // A session of its own, so a group of its own that only what it starts joins. A
    // process that leads a session already keeps it; one that leads only a group
    // (the first of a shell's pipeline) cannot start a session and holds nothing:
    // its group holds the rest of the pipeline too.
    if (setsid() != -1 || getsid(0) == getpid()) {
        held = true;
    }
    return held;
}

int stop_held_programs() {
    const pid_t me = getpid();
    if (!held || getpgrp() != me) {
        return 0;
    }
    // A program killed while it forks leaves a child that the next look finds; two
    // looks in a row with nothing new end it.
    std::vector<pid_t> signalled;
    int stopped = 0;
    for (int quiet = 0, round = 0; quiet < 2 && round < 100; ++round) {
        bool fresh = false;
        for (pid_t pid : group_members(me)) {
            if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) {
                continue;  // killed, not yet reaped by its parent
            }
            signalled.push_back(pid);
            fresh = true;
            if (kill(pid, SIGKILL) == 0) {
                ++stopped;
            }
        }
        quiet = fresh ? 0 : quiet + 1;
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

#include <algorithm>
#include <mutex>
#include <vector>

namespace brc::programs {

namespace {

std::uint64_t as_number(const FILETIME &t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::uint64_t now() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return as_number(t);
}

// The solves of this process, from their start to their end, while any is in flight.
struct Span {
    std::uint64_t serial;
    std::uint64_t since;
    std::uint64_t ended;  // 0 while in flight
};

std::mutex spans_mutex;
std::vector<Span> spans;
std::uint64_t last_serial = 0;

// Windows records the parent process of a program, never the thread that started
// it, so a program is known to be a solve's only when no other solve of this process
// was in flight when the program was created: one started in the same window by a
// solve on another thread is left alone, even if it is in fact this solve's. A
// program whose solve has ended may still run; its solve's span is kept (until no
// solve is in flight) so that it is not taken for a later solve's.
bool only_this_solve_at(std::uint64_t created, const Solve &solve) {
    std::lock_guard<std::mutex> lock(spans_mutex);
    return std::none_of(spans.begin(), spans.end(), [&](const Span &other) {
        return other.serial != solve.serial() && other.since <= created &&
               (other.ended == 0 || other.ended >= created);
    });
}

HANDLE held = nullptr;  // the job object holding this process and its programs
std::mutex held_mutex;

// The process ids the job lists now.
std::vector<DWORD> members(HANDLE job) {
    // ULONG_PTR storage: the list is an array of ULONG_PTR after two DWORDs.
    std::vector<ULONG_PTR> storage(64);
    for (;;) {
        auto *list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(storage.data());
        const auto bytes = static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR));
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, bytes, nullptr)) {
            std::vector<DWORD> ids;
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
                ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
            }
            return ids;
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            return {};
        }
        storage.resize(storage.size() + list->NumberOfAssignedProcesses + 64);
    }
}

}  // namespace

Solve::Solve() {
    std::lock_guard<std::mutex> lock(spans_mutex);
    since_ = now();
    serial_ = ++last_serial;
    spans.push_back(Span{serial_, since_, 0});
}

Solve::~Solve() {
    std::lock_guard<std::mutex> lock(spans_mutex);
    for (Span &span : spans) {
        if (span.serial == serial_) {
            span.ended = now();
        }
    }
    if (std::all_of(spans.begin(), spans.end(), [](const Span &span) { return span.ended != 0; })) {
        spans.clear();
    }
}

// The programs are this process's children created since the solve began while no
// other solve was in flight, and their children.
int stop_started_by(unsigned long, const Solve &solve) {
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
                as_number(created) >= solve.since() &&
                (i > 0 || only_this_solve_at(as_number(created), solve))) {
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

bool hold_programs() {
    std::lock_guard<std::mutex> lock(held_mutex);
    if (held != nullptr) {
        return true;
    }
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return false;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
        return false;
    }
    // Never closed, and not inherited: the last handle goes when this process ends,
    // however it ends, and the job's remaining members end with it.
    held = job;
    return true;
}

int stop_held_programs() {
    HANDLE job;
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        job = held;
    }
    if (job == nullptr) {
        return 0;
    }
    const DWORD me = GetCurrentProcessId();
    std::vector<DWORD> signalled;
    int stopped = 0;
    for (int quiet = 0, round = 0; quiet < 2 && round < 100; ++round) {
        bool fresh = false;
        for (DWORD pid : members(job)) {
            if (pid == me || std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) {
                continue;
            }
            signalled.push_back(pid);
            fresh = true;
            HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid);
            if (process == nullptr) {
                continue;
            }
            // The list is a snapshot: the id may have gone to a stranger since. (Full
            // query access: wine refuses IsProcessInJob with the limited kind.)
            BOOL member = FALSE;
            if (IsProcessInJob(process, job, &member) && member && TerminateProcess(process, 1)) {
                ++stopped;
            }
            CloseHandle(process);
        }
        quiet = fresh ? 0 : quiet + 1;
    }
    return stopped;
}

}  // namespace brc::programs

#else

namespace brc::programs {
Solve::Solve() : since_(0), serial_(0) {}
Solve::~Solve() = default;
int stop_started_by(unsigned long, const Solve &) { return 0; }
bool hold_programs() { return false; }
int stop_held_programs() { return 0; }
}  // namespace brc::programs

#endif
