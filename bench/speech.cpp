// Speech preparation: eight Korean sentences with twenty literal rules through audio_prepare,
// a long chapter prepared sentence by sentence, a runaway user pattern, and the Korean
// normaliser's throughput on digit-dense text. Prints one result per line.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "speech/normalize.h"
#include "speech/cleanup.h"
#include "speech/prepare.h"

using namespace orvel;

namespace {

const char* const k_sentences[] = {
    "2024년 3월 5일 오후 3:30에 회의가 열렸고 참석자는 12명이었다.",
    "회비는 ₩15,000이고, 간식비로 $5.99를 따로 냈다.",
    "서울에서 부산까지 약 325km, 시속 100km/h로 3~4시간 걸린다.",
    "문의는 010-1234-5678 또는 02.345.6789로 연락 주세요.",
    "온도는 영하 -5°C에서 36.5℃까지 오르내렸다.",
    "제3장에서 그는 1/2 컵의 물과 1.5L의 우유를 섞었다.",
    "USB 메모리 64GB 두 개와 LED 전구 3개를 샀다.",
    "2023년 매출은 1,234,567원으로 전년 대비 12.5% 늘었다."};

}  // namespace

int main(int argc, char** argv) {
    const bool only_normaliser = argc > 1 && std::string_view(argv[1]) == "normaliser";
    // With "normaliser" as the first argument only the last measurement runs. The part jumped over
    // sits in its own braces because C++ forbids a goto past initialised variables into their
    // scope.
    if (only_normaliser) goto normaliser;
    {
    bench::BenchLibrary lib("speech");
    nlohmann::json rules = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) rules.push_back({{"from", "단어" + std::to_string(i)}, {"to", "낱말"}});
    nlohmann::json texts = nlohmann::json::array();
    for (const char* s : k_sentences) texts.push_back(s);
    const nlohmann::json args = {{"texts", texts}, {"opts", {{"rules", rules}}}};
    std::printf("audio_prepare of 8 Korean sentences, 20 rules: %.3f ms median\n",
                bench::median_ms([&] { bench::call(lib.core, "audio_prepare", args); }, 51));

    speech::PrepareOpts opts;
    for (int i = 0; i < 20; ++i) opts.rules.push_back({"단어" + std::to_string(i), "낱말"});
    std::vector<std::string> chapter;
    std::size_t chars = 0;
    for (std::size_t i = 0; chars < 50'000; ++i) {
        // The 8 is the length of k_sentences written out, so it must change with the list. Each
        // sentence counts as a flat 40 characters, not its real length, so the chapter gets 50,000
        // / 40 = 1,250 sentences.
        chapter.emplace_back(k_sentences[i % 8]);
        chars += 40;
    }
    // The rules are compiled once per chapter, inside the timed part, and then shared by all its
    // sentences.
    std::printf("a 50,000-character chapter, sentence by sentence: %.1f ms\n", bench::median_ms([&] {
                    const auto rules = speech::compile_pron_rules(opts.rules);
                    for (const auto& s : chapter) (void)speech::prepare_speech_text(s, opts, rules);
                }));

    // The text has no b, so the pattern can never match. A plain backtracking matcher would try
    // every way to split the run between the two nested repeats, and their number doubles with
    // each further a.
    const speech::PrepareOpts runaway{.rules = {{"(a+)+b", "x", true}}};
    const std::string as(400, 'a');
    std::printf("(a+)+b as a user rule on 400 × \"a\": %.2f ms per text\n",
                bench::median_ms([&] { (void)speech::prepare_speech_text(as, runaway); }));

    }
normaliser:
    std::string dense;
    while (dense.size() < 1'000'000) dense += "2024년 3월 5일 12,345원 3.14 7개 010-1234-5678 ";
    const double cpu = bench::cpu_ms();
    const double ms = bench::median_ms([&] { (void)speech::normalize_korean(dense); }, 3);
    // The 3 must equal the number of runs given to median_ms above, as the processor time covers
    // all of them together.
    const double cpu_per_run = (bench::cpu_ms() - cpu) / 3;
    // Sizes are bytes of UTF-8, not characters: 1 MB in 50 ms gives 20 MB/s.
    std::printf("normalize_korean on 1 MB of digit-dense Korean: %.1f MB/s (%.1f MB/s of processor time)\n",
                dense.size() / 1e6 / (ms / 1e3), dense.size() / 1e6 / (cpu_per_run / 1e3));
    return 0;
}
