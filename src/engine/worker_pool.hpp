// The process's worker threads, started once and kept for the calls that follow.
//
// A thread started for each call costs more than it looks: a stack mapped and its pages faulted
// in, and once the stacks the C library keeps are all in use, one unmapped at every join, which
// interrupts every processor that runs a thread of the process to drop its address cache (on a
// virtual machine, a trip through the hypervisor each). A call of 65,536 rows on 8 threads took
// 14 threads started and joined. The workers here wait for work between calls instead.
#pragma once

#include <functional>

namespace engine {

// Runs job(0) on the caller's thread and job(1) .. job(helpers) on the process's worker
// threads, each number once, and returns once every job started has ended. A helper job that
// no worker has started by the time job(0) ends is not run at all: the jobs share their work
// among them (as run_parallel's do), so job(0) alone does whatever the others did not. Workers
// are started as calls need them, up to kMostWorkers; one that can't be started leaves its job
// to the others. `job` must not throw.
void run_on_workers(unsigned helpers, const std::function<void(unsigned)>& job) noexcept;

// The most worker threads kept: more than any machine here has cores, and few enough that
// their stacks (address space, not memory) stay small.
inline constexpr unsigned kMostWorkers = 256;

// Takes the calling thread's exception state now. The C++ runtime keeps it per thread, in
// memory that the C library allocates on the thread's first exception and ends the process
// without; an exception is most often a failed allocation, thrown when memory is short. Each
// worker takes its state as it starts, and a module the state of the thread importing it.
void prepare_exception_state() noexcept;

// The worker threads started so far (for tests).
[[nodiscard]] unsigned worker_count() noexcept;

}  // namespace engine
