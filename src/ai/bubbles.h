#pragma once
// The speech bubbles of a comic page: found and translated by a vision model, shaped into boxes
// inside the page, cached per page and image ("bubbles").
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvel::ai {

struct AiRun;

nlohmann::json bubbles_schema();

// {"bubbles":[{h, text, translation, w, x, y}], "language"} with every box inside the page.
// Nothing when the reply holds no bubble list, or when every candidate of a non-empty list was
// dropped; an empty list is an answer.
std::optional<nlohmann::json> shape_bubbles(const nlohmann::json& reply);

// The "bubbles" task of a run.
std::expected<void, std::string> run_bubbles(AiRun& run);

}  // namespace orvel::ai
