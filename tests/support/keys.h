#pragma once
// Keys in tests: a master key of the test's own (never the user's), a failing sealing, and
// the stored rows read directly. Defined in cloud_fakes.cpp beside the test hooks.
#include <filesystem>
#include <optional>
#include <string>

#include "core/core.h"
#include "support/test_support.h"

namespace orvel::test {

// Points the key protector at a master key file of the scope (and can make sealing fail).
class KeyFileScope {
public:
    KeyFileScope();
    ~KeyFileScope();
    std::filesystem::path file() const;
    void fail_sealing(bool fail);

private:
    TempDir dir_;
};

// A core for the key and cloud voice tests: its own master key, English texts.
struct KeyedCore {
    KeyFileScope keys;
    LocaleScope locale{"en"};
    TestCore t;
    core::Core& core = *t.core;
};

// The stored value of an ai_kv row, read directly.
std::optional<std::string> ai_kv_row(core::Core& core, const std::string& key);

}  // namespace orvel::test
