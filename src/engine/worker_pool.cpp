#include "engine/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

namespace engine {

namespace {

// One call's helper jobs: those no worker has taken yet, and those running.
struct Call {
    Call(const std::function<void(unsigned)>& call_job, unsigned helpers) noexcept
        : job(&call_job), last(helpers) {}

    const std::function<void(unsigned)>* job;
    unsigned next = 1;  // the number of the next job to be taken
    unsigned last;      // the number of the call's last job
    unsigned running = 0;
    std::condition_variable ended;  // a job ended
};

class Pool {
public:
    explicit Pool(Pool* before_fork) : before_fork_(before_fork) {}

    void run(unsigned helpers, const std::function<void(unsigned)>& job) noexcept {
        Call call(job, helpers);
        if (helpers > 0) {
            const std::lock_guard lock(mutex_);
            calls_.push_back(&call);
            waiting_jobs_ += helpers;
            start_workers();
            work_.notify_all();
        }
        job(0);
        if (helpers == 0) return;
        std::unique_lock lock(mutex_);
        // The jobs no worker took are not run: job(0) has done their share.
        if (call.next <= call.last) {
            waiting_jobs_ -= call.last - call.next + 1;
            call.next = call.last + 1;
            std::erase(calls_, &call);
        }
        call.ended.wait(lock, [&call] { return call.running == 0; });
    }

    unsigned workers() noexcept {
        const std::lock_guard lock(mutex_);
        return workers_;
    }

    void lock() noexcept { mutex_.lock(); }
    void unlock() noexcept { mutex_.unlock(); }

private:
    // With the lock held: enough workers for the jobs waiting, as far as they can be had.
    void start_workers() noexcept {
        if (idle_ + starting_ >= waiting_jobs_ || workers_ >= kMostWorkers) return;
        // Workers take no signals: they go to the threads that handle them.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        const bool masked = pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
        // Started with the C library's own call, whose failure is a code: a failure reported by
        // throwing would need the calling thread's exception state, which may be the memory
        // that ran out (see serve()).
        pthread_attr_t detached;
        const bool ready = pthread_attr_init(&detached) == 0;
        if (ready && pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED) == 0) {
            while (idle_ + starting_ < waiting_jobs_ && workers_ < kMostWorkers) {
                pthread_t thread{};
                if (pthread_create(&thread, &detached, &Pool::start, this) != 0) {
                    break;  // the jobs left wait for a worker that is, or are not run
                }
                ++workers_;
                ++starting_;
            }
        }
        if (ready) (void)pthread_attr_destroy(&detached);
        if (masked) (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // A new worker takes its exception state before any job can need it; one that cannot ends
    // at once, leaving its job to the others.
    static void* start(void* pool) noexcept {
        Pool& workers = *static_cast<Pool*>(pool);
        if (!small_blocks_to_spare()) {
            const std::lock_guard lock(workers.mutex_);
            --workers.workers_;
            --workers.starting_;
            return nullptr;
        }
        prepare_exception_state();
        workers.serve();
    }

    // The C library allocates a thread's part of a library's thread-local data, the exception
    // state among them, with malloc on its first use, and ends the process when malloc fails.
    // A block of each small size allocated and freed here waits in the thread's own cache of
    // freed blocks, which serves the allocation that follows. False when one cannot be had.
    static bool small_blocks_to_spare() noexcept {
        constexpr std::size_t kStep = 16;
        constexpr std::size_t kSizes = 64;  // the sizes the thread's cache keeps
        std::array<void*, kSizes> blocks{};
        bool all = true;
        for (std::size_t i = 0; i < kSizes && all; ++i) {
            blocks[i] = std::malloc((i + 1) * kStep);
            all = blocks[i] != nullptr;
        }
        for (void* block : blocks) std::free(block);
        return all;
    }

    // A worker: takes the next job of the oldest call, for ever.
    [[noreturn]] void serve() noexcept {
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            ++idle_;
            work_.wait(lock, [this] { return !calls_.empty(); });
            --idle_;
            Call& call = *calls_.front();
            const unsigned number = call.next++;
            if (call.next > call.last) calls_.pop_front();
            --waiting_jobs_;
            ++call.running;
            lock.unlock();
            (*call.job)(number);
            lock.lock();
            // The caller may go, and `call` with it, once the lock is released.
            if (--call.running == 0) call.ended.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // a job waits
    std::deque<Call*> calls_;       // calls with jobs not yet taken, oldest first
    unsigned waiting_jobs_ = 0;     // their jobs not yet taken
    unsigned workers_ = 0;          // started
    unsigned starting_ = 0;         // started and not yet waiting for work
    unsigned idle_ = 0;             // waiting for work
    // The pool of the parent process, whose workers did not come through a fork: kept, not
    // freed, since its lock is held.
    [[maybe_unused]] Pool* const before_fork_;
};

std::atomic<Pool*> current_pool{nullptr};

// A new pool, or null when there is no memory for one (its queue allocates as it is made).
Pool* make_pool(Pool* before_fork) noexcept {
    try {
        return new Pool(before_fork);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The pool's lock is taken across a fork, so that the child's copy is in a known state. The
// child has none of the workers: it starts a pool of its own. (Allocating in a forked child is
// safe here: the allocator takes its own locks across forks.)
void lock_for_fork() noexcept {
    if (Pool* pool = current_pool.load(std::memory_order_acquire)) pool->lock();
}
void unlock_after_fork() noexcept {
    if (Pool* pool = current_pool.load(std::memory_order_acquire)) pool->unlock();
}
void forget_after_fork() noexcept {
    if (Pool* parent = current_pool.load(std::memory_order_acquire)) {
        current_pool.store(make_pool(parent), std::memory_order_release);
    }
}

Pool* pool() noexcept {
    if (Pool* pool = current_pool.load(std::memory_order_acquire)) return pool;
    // Without the handlers a child process could find the lock held for ever: the caller then
    // works alone.
    static const bool registered =
        pthread_atfork(&lock_for_fork, &unlock_after_fork, &forget_after_fork) == 0;
    if (!registered) return nullptr;
    Pool* made = make_pool(nullptr);
    if (made == nullptr) return nullptr;
    Pool* expected = nullptr;
    if (!current_pool.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        delete made;
        return expected;
    }
    return made;
}

}  // namespace

void prepare_exception_state() noexcept {
    // The call is declared pure: its result must be used, or the call may be left out.
    volatile int uncaught = std::uncaught_exceptions();
    static_cast<void>(uncaught);
}

void run_on_workers(unsigned helpers, const std::function<void(unsigned)>& job) noexcept {
    Pool* workers = helpers > 0 ? pool() : nullptr;
    if (workers == nullptr) {
        job(0);  // no memory for a pool: the caller does all the work
        return;
    }
    workers->run(helpers, job);
}

unsigned worker_count() noexcept {
    Pool* workers = current_pool.load(std::memory_order_acquire);
    return workers == nullptr ? 0 : workers->workers();
}

}  // namespace engine
