#pragma once

#include <cstdint>

// The solver programs that a solve's worker started, found through the operating
// system (the host's solver classes offer no way to cancel a run), so that a
// second Ctrl-C can end a run whose program hangs.
namespace brc::programs {

// A solve in flight, from just before it starts its worker until it has ended.
// Where the system cannot tell which thread started a program, the solves in
// flight together are what keeps one solve from stopping another's programs.
class Solve {
public:
    Solve();
    ~Solve();
    Solve(const Solve &) = delete;
    Solve &operator=(const Solve &) = delete;

    std::uint64_t since() const { return since_; }
    std::uint64_t serial() const { return serial_; }

private:
    std::uint64_t since_;
    std::uint64_t serial_;
};

// Stops every program that the worker thread `native_id` of `solve` started, with
// all the programs those started in turn. Best effort and silent: a program
// already gone is no error. Returns how many were stopped.
int stop_started_by(unsigned long native_id, const Solve &solve);

// A campaign's worker process: every program it starts from now on, at any depth,
// is held together with it (a process group of its own; a job object that ends its
// members when the worker ends), so that a job's programs can be stopped without
// stopping the worker, and what a dead worker started ends with it where the
// system allows. Returns false where this process cannot hold its programs.
bool hold_programs();

// Stops every program the held group has besides this process, with what those
// started meanwhile. Stops nothing where hold_programs() did not succeed. Returns
// how many were stopped.
int stop_held_programs();

}  // namespace brc::programs
