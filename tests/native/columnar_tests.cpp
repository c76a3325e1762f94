// Native tests of the columnar path: UTF-8 checking, and the exported assessments as a consumer
// sees them (well-formed to a full validation, every release path freeing what it holds; the
// sanitizer build runs this with leak detection).
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/block_cache.hpp"
#include "engine/columnar.hpp"
#include "engine/memo_slot.hpp"
#include "engine/worker_pool.hpp"

namespace {

namespace columnar = engine::columnar;

int g_failed = 0;
int g_passed = 0;

void expect(bool ok, const std::string& what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL %s\n", what.c_str());
    }
}

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

void test_utf8() {
    // Every scalar value's shortest form is valid; a surrogate's form is not.
    std::size_t wrong = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        // Placed after eight ASCII bytes and before more, so both the fast path and the
        // byte-by-byte path meet it.
        const std::string text = "12345678" + encode(c) + "abc";
        if (columnar::valid_utf8(text) == surrogate) ++wrong;
    }
    expect(wrong == 0, "every code point's encoding, and no surrogate's");

    // Every two-byte sequence is valid exactly when it is the shortest form of one character.
    wrong = 0;
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const char bytes[2] = {static_cast<char>(a), static_cast<char>(b)};
            const bool ascii = a < 0x80 && b < 0x80;
            const bool pair = a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
            if (columnar::valid_utf8(std::string_view(bytes, 2)) != (ascii || pair)) ++wrong;
        }
    }
    expect(wrong == 0, "every two-byte sequence");

    const std::vector<std::string> invalid{
        "\xC0\x80",         "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xE2\x82",     "\xF0\x9F\x92",     "\x80",
        "12345678\xE2\x82", "\xFF",         "\xED\xBF\xBF",
    };
    for (const std::string& text : invalid) {
        expect(!columnar::valid_utf8(text), "invalid: " + std::to_string(text.size()) + " bytes");
    }
    expect(columnar::valid_utf8(""), "empty text");
}

std::shared_ptr<const columnar::AssessmentColumns> some_assessments(int rows) {
    const engine::RiskEngine risk_engine = engine::make_risk_engine(5, 3.0, 0.15);
    auto out = std::make_shared<columnar::AssessmentColumns>(static_cast<std::size_t>(rows), "1.0",
                                                             "2026-12-24T00:00:00+00:00");
    for (int i = 0; i < rows; ++i) {
        engine::TradeView trade;
        const std::string sector = "sector " + std::to_string(i);
        trade.sector = sector;
        trade.liquidity_tier = i;
        const engine::RiskScores scores = engine::compute_risk_scores(trade, std::nullopt);
        out->append(engine::trade_fingerprint(trade), scores,
                    engine::decide_verdict(scores, risk_engine));
    }
    out->close();
    return out;
}

void test_export() {
    columnar::AssessmentTable table;
    table.append(some_assessments(0));
    table.append(some_assessments(9));
    table.append(some_assessments(20));

    ArrowArrayStream stream;
    table.export_stream(&stream);
    ArrowSchema schema;
    expect(stream.get_schema(&stream, &schema) == 0, "schema exported");

    ArrowError error{};
    std::vector<std::int64_t> lengths;
    for (;;) {
        ArrowArray batch;
        if (stream.get_next(&stream, &batch) != 0) break;
        if (batch.release == nullptr) break;
        lengths.push_back(batch.length);
        nanoarrow::UniqueArrayView view;
        const bool valid =
            ArrowArrayViewInitFromSchema(view.get(), &schema, &error) == NANOARROW_OK &&
            ArrowArrayViewSetArray(view.get(), &batch, &error) == NANOARROW_OK &&
            ArrowArrayViewValidate(view.get(), NANOARROW_VALIDATION_LEVEL_FULL, &error) ==
                NANOARROW_OK;
        expect(valid, std::string("batch validates: ") + error.message);
        if (batch.length > 0) {
            const ArrowStringView level = ArrowArrayViewGetStringUnsafe(view->children[9], 0);
            expect(std::string(level.data, static_cast<std::size_t>(level.size_bytes)) == "low",
                   "level read back");
        }
        // A consumer may move a child out and release it after its parent.
        ArrowArray reasons = *batch.children[11];
        batch.children[11]->release = nullptr;
        batch.release(&batch);
        expect(reasons.release != nullptr &&
                   reasons.length == static_cast<std::int64_t>(lengths.back()),
               "a child moved out lives on");
        reasons.release(&reasons);
    }
    expect(lengths == std::vector<std::int64_t>{0, 9, 20}, "batches in order");
    schema.release(&schema);
    stream.release(&stream);

    // A stream released before its end, and one never read.
    table.export_stream(&stream);
    ArrowArray first;
    expect(stream.get_next(&stream, &first) == 0, "first batch");
    stream.release(&stream);
    first.release(&first);  // outlives its stream
    table.export_stream(&stream);
    stream.release(&stream);

    // Columns are handed on only once complete, and then take no more rows.
    const auto refused = [](auto&& step) {
        try {
            step();
        } catch (const engine::Error& error) {
            return error.code == engine::ErrorCode::kInternal;
        }
        return false;
    };
    auto open = std::make_shared<columnar::AssessmentColumns>(1, "1.0", "now");
    const engine::RiskScores scores = engine::compute_risk_scores({}, std::nullopt);
    const engine::RiskVerdict verdict =
        engine::decide_verdict(scores, engine::make_risk_engine(5, 3.0, 0.15));
    open->append(engine::trade_fingerprint({}), scores, verdict);
    expect(refused([&] { table.append(open); }), "open columns are not handed on");
    open->close();
    expect(refused([&] { open->append(engine::trade_fingerprint({}), scores, verdict); }),
           "closed columns take no row");

    ArrowSchema alone;
    columnar::AssessmentTable::export_schema(&alone);
    expect(alone.n_children == 12 && std::string(alone.children[11]->format) == "+l",
           "schema of twelve columns, the reasons a list");
    alone.release(&alone);
}

void test_parallel_runs_everything_and_reports_a_failure() {
    std::vector<int> done(1000, 0);
    columnar::run_parallel(done.size(), 8, [&](std::size_t i) { done[i] = 1; });
    std::size_t total = 0;
    for (const int d : done) total += static_cast<std::size_t>(d);
    expect(total == done.size(), "every task ran once");

    bool thrown = false;
    try {
        columnar::run_parallel(100, 4, [](std::size_t i) {
            if (i == 37) throw columnar::InvalidArrow{"bad"};
        });
    } catch (const columnar::InvalidArrow& error) {
        thrown = error.message == "bad";
    }
    expect(thrown, "a task's failure reaches the caller");
}

// Freed blocks come back for requests of their size class, whole and writable; the allocator's
// blocks under AddressSanitizer are never cached.
void test_block_cache() {
    constexpr std::size_t kBytes = 3 * engine::kLeastCachedBlock + 5;
    const std::size_t before = engine::cached_block_bytes();
    auto* first = static_cast<unsigned char*>(engine::acquire_block(kBytes, false));
    for (std::size_t i = 0; i < kBytes; ++i) first[i] = static_cast<unsigned char>(i);
    engine::release_block(first, kBytes, false);
    const bool caching = engine::cached_block_bytes() > before;
    // The same class (a few bytes more), and the other kind, which is kept apart.
    auto* again = static_cast<unsigned char*>(engine::acquire_block(kBytes + 100, false));
    auto* huge = static_cast<unsigned char*>(engine::acquire_block(kBytes, true));
    if (caching) {
        expect(again == first, "a freed block is reused for its size class");
        expect(huge != first, "a block offered huge pages is not one that was not");
        expect(engine::cached_block_bytes() == before, "a reused block leaves the cache");
    }
    bool whole = true;
    for (std::size_t i = 0; i < kBytes + 100; ++i) {
        again[i] = 0xA5;
        whole = whole && again[i] == 0xA5;
    }
    expect(whole, "a reused block is writable to its last byte");
    engine::release_block(huge, kBytes, true);
    engine::release_block(again, kBytes + 100, false);
    engine::release_block(nullptr, kBytes, false);
    if (caching) {
        // A block larger than the cache may hold is given back at once (it is never written,
        // so it costs address space only).
        const std::size_t large = engine::kMaxCachedBytes + engine::kLeastCachedBlock;
        void* unkept = engine::acquire_block(large, false);
        const std::size_t held = engine::cached_block_bytes();
        engine::release_block(unkept, large, false);
        expect(engine::cached_block_bytes() == held, "a block beyond the bound is not kept");

        // Past its bound, the cache gives back the blocks freed before, not the one freed last.
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        const std::size_t bound =
            std::min<std::size_t>(engine::kMaxCachedBytes, static_cast<std::size_t>(pages) *
                                                               static_cast<std::size_t>(page) / 4);
        const std::size_t most = bound / 4 * 3;  // two of them do not fit
        void* older = engine::acquire_block(most, false);
        void* newer = engine::acquire_block(most, false);
        engine::release_block(older, most, false);
        engine::release_block(newer, most, false);
        void* kept = engine::acquire_block(most, false);
        expect(kept == newer, "the block freed last is kept");
        expect(engine::cached_block_bytes() <= bound - most, "the one freed before was given back");
        engine::release_block(kept, most, false);
    }
}

// Of 20 child processes forked in turn, each running `work` under an alarm (so that one that
// would wait for ever is stopped), the number that failed or did not end well.
int failed_children(const std::function<bool()>& work) {
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::alarm(10);
            ::_exit(work() ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    return failed;
}

// A process forked while another thread takes and gives back blocks can use the cache: the
// child is stopped by an alarm should it find the cache's lock held for ever. (Not under
// AddressSanitizer, whose blocks come from its allocator, not safe to fork beside threads.)
void test_block_cache_across_fork() {
#if defined(__SANITIZE_ADDRESS__)
    return;
#endif
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done.load()) {
            void* block = engine::acquire_block(engine::kLeastCachedBlock, false);
            engine::release_block(block, engine::kLeastCachedBlock, false);
        }
    });
    const int failed = failed_children([] {
        void* block = engine::acquire_block(engine::kLeastCachedBlock, false);
        engine::release_block(block, engine::kLeastCachedBlock, false);
        return true;
    });
    done = true;
    churn.join();
    expect(failed == 0, "a forked process uses the block cache");
}

// Every task of every call runs once, on a worker of its own call, with calls made at once from
// several threads and from within a task; the workers are started once and kept, whatever the
// threads asked for.
void test_workers_are_kept_and_shared_by_calls() {
    columnar::run_parallel(64, 8, [](std::size_t) {});
    const unsigned kept = engine::worker_count();
    for (int i = 0; i < 20; ++i) columnar::run_parallel(64, 8, [](std::size_t) {});
    expect(kept >= 1 && engine::worker_count() == kept, "calls in turn reuse the workers");

    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    callers.reserve(6);
    for (int c = 0; c < 6; ++c) {
        callers.emplace_back([&wrong] {
            for (int call = 0; call < 30; ++call) {
                std::vector<std::atomic<int>> runs(300);
                std::array<std::atomic<int>, 8> busy{};
                columnar::run_parallel(runs.size(), 8, [&](std::size_t i, unsigned worker) {
                    if (worker >= busy.size() || busy[worker].fetch_add(1) != 0) ++wrong;
                    ++runs[i];
                    if (i % 50 == 0) {  // a call from within a task
                        std::atomic<int> inner{0};
                        columnar::run_parallel(40, 4, [&](std::size_t) { ++inner; });
                        if (inner != 40) ++wrong;
                    }
                    busy[worker].fetch_sub(1);
                });
                for (const auto& r : runs) {
                    if (r != 1) ++wrong;
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    expect(wrong == 0, "concurrent and nested calls run each task once, one at a time a worker");

    std::atomic<std::size_t> many{0};
    columnar::run_parallel(5000, 100000, [&](std::size_t) { ++many; });
    expect(many == 5000 && engine::worker_count() <= engine::kMostWorkers,
           "a call for more threads than are kept runs every task on those there are");
}

// A process forked while another thread's calls use the workers can make calls of its own: the
// child starts workers of its own, and is stopped by an alarm should it wait for ever. (Not
// under ThreadSanitizer either: its runtime stops a child of a threaded process that starts a
// thread, and, told to let it, takes the child's new threads for its parent's.)
void test_workers_across_fork() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#endif
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done.load()) columnar::run_parallel(200, 8, [](std::size_t) {});
    });
    const int failed = failed_children([] {
        std::atomic<std::size_t> ran{0};
        columnar::run_parallel(1000, 4, [&](std::size_t) { ++ran; });
        return ran == 1000;
    });
    done = true;
    churn.join();
    expect(failed == 0, "a forked process runs calls on workers of its own");
}

// A remembered value of the shape of a row's assessment: every word differs between the rows,
// so that a copy mixing two rows' words is seen.
struct Remembered {
    std::array<std::uint64_t, 10> words;

    static Remembered of(std::uint64_t row) {
        Remembered r{};
        for (std::size_t i = 0; i < r.words.size(); ++i) r.words[i] = row * 0x0101010101010101U + i;
        return r;
    }
    bool operator==(const Remembered&) const = default;
};

// Keys are matched whole, never by their hash alone: a key with the same hash and other bytes,
// or the same bytes but one, or a prefix, is not found.
void test_shared_memo_matches_keys_whole() {
    columnar::SharedMemo<128, Remembered> table(16, 16, 2);
    const std::string bytes(100, 'k');
    const columnar::MemoKey key(bytes, 42);
    table.store(key, Remembered::of(1));
    Remembered got{};
    expect(table.find(key, got) && got == Remembered::of(1), "a stored key is found");
    std::string other = bytes;
    other[99] = 'x';
    const std::string shorter(99, 'k');
    for (const columnar::MemoKey& miss :
         {columnar::MemoKey(other, 42), columnar::MemoKey(shorter, 42),
          columnar::MemoKey(bytes, 42 + 32)}) {
        expect(!table.find(miss, got), "another key of the same slot is not");
    }
    table.store(columnar::MemoKey(other, 42), Remembered::of(2));
    expect(!table.find(key, got), "a newer key replaces the older");
}

// Every slot holds a key: as many keys as slots, of hashes that differ in the bits that choose
// a slot, are all found (a table that left some slots unused would lose some of them).
void test_shared_memo_uses_every_slot() {
    columnar::SharedMemo<128, Remembered> table(16, 16, 1);
    std::vector<std::string> keys(16);
    for (std::uint64_t i = 0; i < 16; ++i) keys[i] = "key " + std::to_string(i);
    for (std::uint64_t i = 0; i < 16; ++i) {
        table.store(columnar::MemoKey(keys[i], 2 * i), Remembered::of(i));
    }
    std::size_t found = 0;
    for (std::uint64_t i = 0; i < 16; ++i) {
        Remembered got{};
        if (table.find(columnar::MemoKey(keys[i], 2 * i), got) && got == Remembered::of(i)) ++found;
    }
    expect(found == 16, "as many keys as slots are all kept");
}

// The key is compared where it lies in the slot, a word at a time: for keys of every length
// across a few words (shorter than a word, ending inside one and on its end), a key with any
// one byte changed, one byte longer or one byte shorter is another key.
void test_shared_memo_compares_every_byte_of_a_key() {
    columnar::SharedMemo<32, Remembered> table(1, 1, 1);
    bool all_found = true;
    bool none_mistaken = true;
    for (std::size_t size = 0; size <= 32; ++size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i);
        table.store(columnar::MemoKey(bytes, 7), Remembered::of(size));
        Remembered got{};
        all_found = all_found && table.find(columnar::MemoKey(bytes, 7), got) &&
                    got == Remembered::of(size);
        std::vector<std::string> others;
        for (std::size_t i = 0; i < size; ++i) {
            others.push_back(bytes);
            others.back()[i] = '\0';
        }
        others.push_back(bytes + '\0');
        if (size > 0) others.push_back(bytes.substr(0, size - 1));
        for (const std::string& other : others) {
            none_mistaken = none_mistaken && !table.find(columnar::MemoKey(other, 7), got);
        }
    }
    expect(all_found, "a stored key of any length is found");
    expect(none_mistaken, "a key differing in one byte or in its length is not");
}

// A writer storing two rows in turn in one shared slot while a reader looks up each: every
// read that succeeds copies the whole assessment of the row it asked for, never a mix of the
// two (ThreadSanitizer, under make tsan, also checks the ordering). The rows' keys differ in
// their hashes alone, so that a torn copy (the other row's words after the tag read) would
// pass the key's check: only the sequence number can refuse it. The writer pauses a varying
// while between rows, so that reads begin in every part of a write.
void test_shared_slot_reads_are_never_torn() {
    using Slot = columnar::SeqlockSlot<128, Remembered>;
    Slot slot;
    slot.clear();
    const std::string bytes(90, 'k');
    const std::array<columnar::MemoKey, 2> keys{columnar::MemoKey(bytes, 0x1111),
                                                columnar::MemoKey(bytes, 0x2222)};
    constexpr std::uint64_t kRaces = 400000;  // reads, and writes during them, at least
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> pause{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
            slot.store(keys[i % 2], Remembered::of(i % 2 + 1));
            writes.store(i + 1, std::memory_order_relaxed);
            for (std::uint64_t spin = 0; spin < i % 61; ++spin) {
                pause.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    std::size_t wrong = 0;
    for (std::uint64_t i = 0; i < kRaces || writes.load(std::memory_order_relaxed) < kRaces; ++i) {
        const std::size_t row = i % 2;
        Remembered got{};
        if (slot.find(keys[row], got) && got != Remembered::of(row + 1)) ++wrong;
    }
    done = true;
    writer.join();
    expect(wrong == 0, "a read racing a write copies the row asked for whole, or fails");
    Remembered got{};
    expect(slot.find(keys[0], got) != slot.find(keys[1], got), "the slot ends with one row whole");
}

}  // namespace

int main() {
    test_utf8();
    test_export();
    test_block_cache();
    test_block_cache_across_fork();
    test_parallel_runs_everything_and_reports_a_failure();
    test_workers_are_kept_and_shared_by_calls();
    test_workers_across_fork();
    test_shared_memo_matches_keys_whole();
    test_shared_memo_compares_every_byte_of_a_key();
    test_shared_memo_uses_every_slot();
    test_shared_slot_reads_are_never_torn();
    std::printf("columnar native tests: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
