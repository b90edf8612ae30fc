/*
 * Turns a batch of texts into speech segment plans under one set of options and answers them as
 * JSON, one plan per text in the order given.
 */
#include "speech/commands.h"

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "speech/cleanup.h"
#include "speech/prepare.h"

namespace orvel::speech {

app::CommandResult audio_prepare(core::Core&, const app::Args& args) {
    const auto texts = args.texts("texts");
    auto opts = deserialize_prepare_opts(args.any("opts"));
    if (!opts) args.fail("opts", opts.error());
    std::vector<std::vector<SpeechSegment>> plans;
    plans.reserve(texts.size());
    // Compiled once, since all the texts share the same rules.
    const auto rules = compile_pron_rules(opts->rules);
    for (const auto& text : texts) plans.push_back(prepare_speech_text(text, *opts, rules));
    const std::string written = write_speech_plans(plans);
    return app::json_text_answer(std::vector<std::uint8_t>(written.begin(), written.end()));
}

}  // namespace orvel::speech
