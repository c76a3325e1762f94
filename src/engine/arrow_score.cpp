// Scoring record batches: rows in order, ranges of rows in parallel.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "engine/columnar.hpp"

namespace engine::columnar {

std::shared_ptr<const AssessmentColumns> assess_rows(const RiskEngine& engine,
                                                     const PopulationLookup* population,
                                                     const TradeBatch& batch, std::int64_t begin,
                                                     std::int64_t end) {
    auto out = std::make_shared<AssessmentColumns>(static_cast<std::size_t>(end - begin));
    const Timestamp assessed_at = current_timestamp();
    FingerprintDigest digest;  // this thread's own for the rows
    std::string scratch;       // and its key buffer
    TradeView trade;
    for (std::int64_t row = begin; row < end; ++row) {
        batch.read(row, trade);
        std::optional<PopulationCounts> counts;
        if (population != nullptr) counts = population->counts(trade, scratch);
        const RiskScores scores = compute_risk_scores(trade, counts);
        const RiskVerdict verdict = decide_verdict(scores, engine);
        out->append(digest.fingerprint(trade), scores, verdict, engine.assessment_version,
                    assessed_at.view());
    }
    return out;
}

namespace {

template <class Work>
bool start_worker(std::vector<std::thread>& pool, const Work& work) noexcept {
    try {
        pool.emplace_back(work);
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

void run_parallel(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&]() noexcept {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                task(i);
            } catch (...) {
                const std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                next.store(count, std::memory_order_relaxed);  // the call fails: skip the rest
            }
        }
    };

    const std::size_t extra = std::min<std::size_t>(std::max(threads, 1U), count) - 1;
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < extra; ++i) {
        // A thread that cannot be started leaves its share to the threads that did start.
        if (!start_worker(pool, work)) break;
    }
    work();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace engine::columnar
