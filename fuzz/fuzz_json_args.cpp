// A command's body as the bridges receive it, and the JSON readers on their own: whatever the
// strict reader accepts, the lenient reader and nlohmann's own parser read the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "util/failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        nlohmann::json args = orvel::app::parse_call_body("set_settings", "application/json", body);
        orvel::app::Args a("set_settings", args);
        (void)a.value("value").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        (void)a.opt_text("id");
        (void)a.opt_u64("index");
    } catch (const std::exception&) {
    }
    bool deep = false;
    const nlohmann::json lenient = orvel::app::parse_json_bounded(body, &deep);
    nlohmann::json strict;
    try {
        strict = orvel::app::parse_json_strict(body);
    } catch (const orvel::Failure&) {
        return 0;
    }
    if (deep || lenient != strict || strict != nlohmann::json::parse(body)) __builtin_trap();
    return 0;
}
