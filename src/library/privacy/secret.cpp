/*
 * Guards the private shelf with a password: it marks books as secret, checks and changes the
 * password, and reports the state. The password is kept in the settings as an Argon2 string, and
 * an empty value counts as no password. Unlocking checks that string and sets the shared unlocked
 * state, and a change of that state emits the library-changed event because it affects which books
 * are visible. A password change holds g_password_mu from reading the old hash to storing the new
 * one.
 */
#include "library/privacy/secret.h"
#include "library/commands.h"

#include <charconv>
#include <cstdint>
#include <mutex>

#include <argon2.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/events.h"
#include "core/core.h"
#include "core/settings.h"
#include "platform/platform.h"

namespace orvel::library {

namespace {

// Serialises password changes, so that the hash a change verified against is the one it
// replaces; the database mutex is not held during the (deliberately slow) hashing.
std::mutex g_password_mu;

constexpr const char* k_secret_key = "lib.secretHash";
// These costs are also the upper limits in verify_secret_password. Lowering one locks out
// passwords stored before: with k_iterations at 1, a string with t=2 no longer verifies.
constexpr std::uint32_t k_memory_kib = 19456;
constexpr std::uint32_t k_iterations = 2;
constexpr std::uint32_t k_parallelism = 1;
constexpr std::size_t k_salt_len = 16;
constexpr std::size_t k_hash_len = 32;

// The lock is held only for the read, so callers do their hashing without it.
std::optional<std::string> stored_hash(core::Core& core) {
    auto v = core.with_db([](core::Database& db) { return core::get_setting(db, k_secret_key); });
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. Four
// Hangul syllables take 12 bytes and count as 4.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Reads "m=..,t=..,p=.." of a PHC string; nothing when the text is not of that form.
struct Cost {
    std::uint32_t m = 0, t = 0, p = 0;
};

// Accepts the three items in any order. "m=19456,t=2,p=1" sets the bits 1, 2 and 4 in `seen`,
// giving 7; a missing item leaves a bit unset and the text is refused.
std::optional<Cost> parse_cost(std::string_view params) {
    Cost c;
    int seen = 0;
    while (!params.empty()) {
        auto comma = params.find(',');
        std::string_view item = params.substr(0, comma);
        if (item.size() < 3 || item[1] != '=') return std::nullopt;
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(item.data() + 2, item.data() + item.size(), v);
        // from_chars stops at the first character that is not a digit, so the end is compared too:
        // "t=2x" is refused, and so is a number beyond 32 bits.
        if (ec != std::errc() || p != item.data() + item.size()) return std::nullopt;
        switch (item[0]) {
            case 'm': c.m = v; seen |= 1; break;
            case 't': c.t = v; seen |= 2; break;
            case 'p': c.p = v; seen |= 4; break;
            default: return std::nullopt;
        }
        if (comma == std::string_view::npos) break;
        params.remove_prefix(comma + 1);
    }
    if (seen != 7) return std::nullopt;
    return c;
}

}  // namespace

bool has_secret_password(core::Core& core) { return stored_hash(core).has_value(); }

std::string hash_secret_password(std::string_view password) {
    unsigned char salt[k_salt_len];
    try {
        platform::random_bytes(salt, sizeof salt);
    } catch (...) {
        throw Failure("rng failure");
    }
    // The length includes the terminating zero. Argon2 takes iterations before memory, the reverse
    // of the order in the encoded string.
    std::string encoded(argon2_encodedlen(k_iterations, k_memory_kib, k_parallelism, k_salt_len, k_hash_len,
                                          Argon2_id),
                        '\0');
    int rc = argon2id_hash_encoded(k_iterations, k_memory_kib, k_parallelism, password.data(), password.size(), salt,
                                   sizeof salt, k_hash_len, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) throw Failure(argon2_error_message(rc));
    // Cuts the buffer at the terminator, so that no zero bytes are stored with the setting.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

// Reads the type and costs itself before Argon2 sees the string, because the limits have to be
// applied before any memory is allocated for hashing.
bool verify_secret_password(std::string_view stored, std::string_view password) {
    // "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"
    std::string_view s = stored;
    argon2_type type;
    if (s.starts_with("$argon2id$")) type = Argon2_id;
    else if (s.starts_with("$argon2i$")) type = Argon2_i;
    else if (s.starts_with("$argon2d$")) type = Argon2_d;
    else return false;
    // The search starts at 1 to pass the opening "$"; the prefixes tested above guarantee that a
    // second one exists.
    auto fields_start = s.find('$', 1);
    std::string_view rest = s.substr(fields_start + 1);
    // The version part is optional; when present it is skipped, leaving the costs in front.
    if (rest.starts_with("v=")) {
        auto d = rest.find('$');
        if (d == std::string_view::npos) return false;
        rest.remove_prefix(d + 1);
    }
    auto cost = parse_cost(rest.substr(0, rest.find('$')));
    // A damaged setting must not make the program allocate gigabytes or spin for minutes.
    if (!cost || cost->m > k_memory_kib || cost->t > k_iterations || cost->p > k_parallelism) return false;
    // Argon2 needs a zero-terminated string, which a view does not promise.
    std::string text(stored);
    return argon2_verify(text.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

// Marking books secret needs a stored password; taking the mark off does not. The check and the
// updates share one hold of the lock, so the password setting cannot change between them.
app::CommandResult lib_set_secret(core::Core& core, const app::Args& args) {
    auto ids = args.texts("bookIds");
    bool value = args.boolean("value");
    core.with_db([&](core::Database& db) {
        if (value) {
            auto h = core::get_setting(db, k_secret_key);
            if (!h || h->empty()) throw Refusal("set a password first");
        }
        auto st = db.prepare("UPDATE books SET secret = ?1 WHERE id = ?2");
        for (const auto& id : ids) {
            st.reset();
            st.bind_all(value ? 1 : 0, id).run();
        }
    });
    app::emit_library_changed();
    return nullptr;
}

// Locking a shelf that is already locked does nothing and sends no event.
app::CommandResult lib_secret_lock(core::Core&, const app::Args&) {
    if (secret_unlocked()) {
        set_secret_unlocked(false);
        app::emit_library_changed();
    }
    return nullptr;
}

// A wrong password, or none stored, gives false rather than an error, and leaves the unlocked
// state as it was.
app::CommandResult lib_secret_unlock(core::Core& core, const app::Args& args) {
    std::string password = args.text("password");
    auto stored = stored_hash(core);
    bool ok = stored && verify_secret_password(*stored, password);
    if (ok) {
        set_secret_unlocked(true);
        app::emit_library_changed();
    }
    return ok;
}

// The first password needs no current one. Later a missing `current` is treated as an empty string
// and has to verify like any other.
app::CommandResult lib_secret_set_password(core::Core& core, const app::Args& args) {
    std::string current = args.opt_text("current").value_or("");
    std::string next = args.text("next");
    // The limit is in code points, and is tested before the slow hashing starts.
    if (scalar_count(next) < 4) throw Refusal("password too short");
    std::lock_guard lock(g_password_mu);
    auto stored = stored_hash(core);
    if (stored && !verify_secret_password(*stored, current)) throw Refusal("wrong password");
    std::string encoded = hash_secret_password(next);
    core.with_db([&](core::Database& db) { core::set_setting(db, k_secret_key, encoded); });
    return nullptr;
}

app::CommandResult lib_secret_status(core::Core& core, const app::Args&) {
    return core.with_db([](core::Database& db) {
        auto h = core::get_setting(db, k_secret_key);
        auto st = db.prepare(fmt::format("SELECT COUNT(*) FROM books WHERE {} AND secret = 1", core::k_shelved_books));
        // COUNT(*) gives exactly one row even when nothing matches, so the result of the step is
        // not tested.
        st.step();
        nlohmann::ordered_json out;
        out["hasPassword"] = h && !h->empty();
        out["unlocked"] = secret_unlocked();
        out["secretBooks"] = st.int64(0);
        return out;
    });
}

}  // namespace orvel::library
