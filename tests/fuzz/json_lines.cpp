// The JSON Lines reader: index_json_lines and screen_json_lines on the input as a file's
// bytes. Every line is taken or refused, in order; the index counts the taken ones, reads
// back from its byte form, and is the same however the text is split between two indexes; a
// screening, when it answers, has one valid JSON result per line, numbered in order.
#include "engine/json_lines.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.hpp"

namespace {

void check_read(const engine::JsonLinesRead& read, std::string_view text,
                const engine::PopulationIndex& index) {
    fuzz::check(
        read.lines == static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
        "lines miscounted");
    for (std::size_t i = 0; i < read.refused.size(); ++i) {
        fuzz::check(read.refused[i] < read.lines, "a refused line past the last");
        fuzz::check(i == 0 || read.refused[i - 1] < read.refused[i], "refused lines out of order");
    }
    fuzz::check(index.entries() == read.lines - read.refused.size(),
                "the index counts other than the lines taken");
}

void check_screened(const engine::ScreenedLines& screened, std::size_t first_line,
                    std::size_t lines) {
    fuzz::check(screened.trades == lines, "a screening of other than every line");
    fuzz::check(screened.sendable <= screened.trades, "more sendable than trades");
    std::size_t levels = 0;
    for (const auto& [level, n] : screened.levels) levels += n;
    fuzz::check(levels == screened.trades, "levels do not add up to the trades");
    simdjson::dom::parser parser;
    std::string_view rest = screened.lines;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::size_t end = rest.find('\n');
        fuzz::check(end != std::string_view::npos, "a result line without its line feed");
        const simdjson::padded_string line(rest.substr(0, end));
        simdjson::dom::element root;
        fuzz::check(parser.parse(line).get(root) == simdjson::SUCCESS, "a result is not JSON");
        std::uint64_t number = 0;
        fuzz::check(
            root["line"].get_uint64().get(number) == simdjson::SUCCESS && number == first_line + i,
            "a result numbered out of order");
        bool can_send = false;
        fuzz::check(
            root["assessment"]["can_send_to_llm"].get_bool().get(can_send) == simdjson::SUCCESS,
            "a result without its verdict");
        simdjson::dom::array reasons;
        fuzz::check(
            root["assessment"]["blocking_reasons"].get_array().get(reasons) == simdjson::SUCCESS,
            "a result without its reasons");
        fuzz::check(can_send == (reasons.size() == 0), "a sendable trade with blocking reasons");
        rest.remove_prefix(end + 1);
    }
    fuzz::check(rest.empty(), "more result lines than trades");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    engine::PopulationIndex index;
    const engine::JsonLinesRead read = engine::index_json_lines(text, index);
    check_read(read, text, index);
    index.prepare();
    fuzz::check_round_trip(index);

    // Split after a line feed: the two halves counted apart and merged are the same index.
    const std::size_t cut = text.find('\n', text.size() / 2);
    if (cut != std::string_view::npos) {
        engine::PopulationIndex head;
        engine::PopulationIndex tail;
        const auto head_read = engine::index_json_lines(text.substr(0, cut), head);
        const auto tail_read = engine::index_json_lines(text.substr(cut + 1), tail);
        fuzz::check(head_read.lines + tail_read.lines == read.lines,
                    "halves have other lines than the whole");
        fuzz::check(head_read.refused.size() + tail_read.refused.size() == read.refused.size(),
                    "halves refuse other lines than the whole");
        head.merge(tail);
        head.prepare();
        fuzz::check(head.to_bytes() == index.to_bytes(), "halves merged make another index");
    }

    static const engine::RiskEngine risk_engine = engine::make_risk_engine(5, 3.0, 0.15);
    const engine::PopulationIndex* const populations[] = {nullptr, &index};
    for (const engine::PopulationIndex* population : populations) {
        const engine::LineScreening how{.id_field = "id",
                                        .input_problems = population != nullptr,
                                        .engine = &risk_engine,
                                        .index = population};
        const auto screened = engine::screen_json_lines(text, 7, how);
        if (!screened) continue;
        fuzz::check(read.refused.empty(), "a screening of lines the reader refuses");
        check_screened(*screened, 7, read.lines);
    }
    return 0;
}
