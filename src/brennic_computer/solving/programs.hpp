#pragma once

#include <cstdint>

// The solver programs that a solve's worker started, found through the operating
// system (the host's solver classes offer no way to cancel a run), so that a
// second Ctrl-C can end a run whose program hangs.
namespace brc::programs {

// The moment a solve is about to start its worker.
std::uint64_t now();

// Stops every program that the worker thread `native_id` started since `since`,
// with all the programs those started in turn. Best effort and silent: a program
// already gone is no error. Returns how many were stopped.
int stop_started_by(unsigned long native_id, std::uint64_t since);

}  // namespace brc::programs
