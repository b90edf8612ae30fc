#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ai/key_store.h"
#include "app/i18n.h"
#include "core/core.h"
#include "platform/key_protector.h"
#include "support/keys.h"
#include "support/test_support.h"
#include "util/base64.h"

using namespace orvel;
namespace fs = std::filesystem;

namespace {

int row_count(core::Core& core) {
    return core.with_db([](core::Database& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM ai_kv");
        st.step();
        return static_cast<int>(st.int64(0));
    });
}

// The old scrambled form, as an older store wrote it.
std::string scrambled(std::string_view key) {
    constexpr std::string_view mask = "orvel-reader/key-store";
    std::string b(key);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ mask[i % mask.size()]);
    return "obf:" + util::base64_encode(b);
}

}  // namespace

TEST(KeyStore, RowKeysFollowTheProviderName) {
    EXPECT_EQ(ai::provider_row_key("anthropic"), "api_key");
    EXPECT_EQ(ai::provider_row_key("Anthropic"), "key:Anthropic");
    EXPECT_EQ(ai::provider_row_key("openai"), "key:openai");
    EXPECT_EQ(ai::provider_row_key("tts-azure"), "key:tts-azure");
}

TEST(KeyStore, StoredKeysRestSealedAndReadBack) {
    test::KeyFileScope keys;
    test::TestCore t;
    auto& core = *t.core;
    ASSERT_EQ(ai::store_provider_key(core, "anthropic", "sk-ant-first"), true);
    ASSERT_EQ(ai::store_provider_key(core, "anthropic", "sk-ant-second ☃"), true);
    ASSERT_EQ(ai::store_provider_key(core, "tts-openai", "sk-voice"), true);
    EXPECT_EQ(row_count(core), 2);
    auto stored = test::ai_kv_row(core, "api_key");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with("dpapi:"));
    EXPECT_EQ(stored->find("sk-ant"), std::string::npos);
    auto k = ai::load_provider_key(core, "anthropic");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->key, "sk-ant-second ☃");
    EXPECT_TRUE(k->secure);
    EXPECT_EQ(ai::load_provider_key(core, "tts-openai")->key, "sk-voice");
    EXPECT_TRUE(test::ai_kv_row(core, "key:tts-openai"));

    // The master key file is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(keys.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
}

TEST(KeyStore, AFailedSealingStoresNothingAndKeepsTheOldKey) {
    test::KeyFileScope keys;
    test::TestCore t;
    auto& core = *t.core;
    ASSERT_EQ(ai::store_provider_key(core, "openai", "sk-old"), true);
    const auto before = test::ai_kv_row(core, "key:openai");
    keys.fail_sealing(true);
    auto r = ai::store_provider_key(core, "openai", "sk-new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::translate("err.keyProtect"));
    EXPECT_EQ(test::ai_kv_row(core, "key:openai"), before);
    EXPECT_FALSE(ai::store_provider_key(core, "groq", "gsk-1"));
    EXPECT_FALSE(test::ai_kv_row(core, "key:groq"));
    keys.fail_sealing(false);
    EXPECT_EQ(ai::load_provider_key(core, "openai")->key, "sk-old");
}

TEST(KeyStore, ValuesThatDoNotOpenReadAsNoKey) {
    test::TestCore t;
    auto& core = *t.core;
    std::string sealed_elsewhere;
    {
        test::KeyFileScope other_user;
        ASSERT_TRUE(ai::store_provider_key(core, "openai", "sk-other"));
        sealed_elsewhere = *test::ai_kv_row(core, "key:openai");
    }
    test::KeyFileScope keys;
    ASSERT_TRUE(ai::store_provider_key(core, "mistral", "m-key"));
    const std::string good = *test::ai_kv_row(core, "key:mistral");
    struct Case {
        const char* what;
        std::string value;
    };
    const Case cases[] = {
        {"sealed under another master key", sealed_elsewhere},
        {"plain text", "sk-plain"},
        {"bad Base64", "dpapi:@@@@"},
        {"Base64 without its padding", good.substr(0, good.size() - 1)},
        {"a sealed blob cut short", "dpapi:" + util::base64_encode(util::base64_decode(good.substr(6))->substr(0, 20))},
        {"the old form without its padding", "obf:AAA"},
        {"the old form of bytes that are not UTF-8", "obf:" + util::base64_encode("\xff\xfe")},
        {"the prefix alone", "dpapi:"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ai::write_ai_kv(core, "key:x", c.value));
        EXPECT_FALSE(ai::load_provider_key(core, "x")) << c.what;
        EXPECT_EQ(test::ai_kv_row(core, "key:x"), c.value) << c.what << ": the row stays as it was";
    }
    EXPECT_FALSE(ai::load_provider_key(core, "missing"));
}

TEST(KeyStore, AnotherUsersOrLooseKeyFileIsRefused) {
    test::KeyFileScope keys;
    test::TestCore t;
    auto& core = *t.core;
    ASSERT_TRUE(ai::store_provider_key(core, "openai", "sk-1"));
    const auto before = test::ai_kv_row(core, "key:openai");
    ASSERT_EQ(::chmod(keys.file().c_str(), 0644), 0);
    EXPECT_FALSE(ai::load_provider_key(core, "openai")) << "a key file others can read is not used";
    EXPECT_FALSE(ai::store_provider_key(core, "openai", "sk-2")) << "nor replaced";
    EXPECT_EQ(test::ai_kv_row(core, "key:openai"), before);
    ASSERT_EQ(::chmod(keys.file().c_str(), 0600), 0);
    EXPECT_EQ(ai::load_provider_key(core, "openai")->key, "sk-1");
}

TEST(KeyStore, TheOldScrambledFormIsReadOnceAndSealedAgain) {
    test::KeyFileScope keys;
    test::TestCore t;
    auto& core = *t.core;
    ASSERT_TRUE(ai::write_ai_kv(core, "key:tts-google", scrambled("AIza-old-key")));
    auto k = ai::load_provider_key(core, "tts-google");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->key, "AIza-old-key");
    EXPECT_TRUE(k->secure);
    EXPECT_TRUE(test::ai_kv_row(core, "key:tts-google")->starts_with("dpapi:"));
    EXPECT_EQ(ai::load_provider_key(core, "tts-google")->key, "AIza-old-key");

    // Where sealing is not possible the row is left as it was and the key is reported unsealed.
    keys.fail_sealing(true);
    ASSERT_TRUE(ai::write_ai_kv(core, "key:tts-azure", scrambled("az")));
    k = ai::load_provider_key(core, "tts-azure");
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->secure);
    EXPECT_TRUE(test::ai_kv_row(core, "key:tts-azure")->starts_with("obf:"));
}

TEST(KeyStore, DeletingAMissingRowSucceeds) {
    test::KeyFileScope keys;
    test::TestCore t;
    auto& core = *t.core;
    EXPECT_TRUE(ai::write_ai_kv(core, "key:none", std::nullopt));
    ASSERT_TRUE(ai::store_provider_key(core, "openai", "k"));
    EXPECT_TRUE(ai::write_ai_kv(core, "key:openai", std::nullopt));
    EXPECT_EQ(row_count(core), 0);
}

TEST(KeyStore, ADatabaseFailureComesBackAsItsText) {
    test::KeyFileScope keys;
    test::TestCore t;
    auto& core = *t.core;
    core.with_db([](core::Database& db) { db.exec("DROP TABLE ai_kv"); });
    auto r = ai::store_provider_key(core, "openai", "k");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("ai_kv"), std::string::npos) << r.error();
    EXPECT_FALSE(ai::load_provider_key(core, "openai"));
}
