#pragma once
#include <string>
#include <string_view>

namespace orvel::core {
class Core;
}

namespace orvel::library {

// The private shelf's state for this process: locked at every start, never stored.
bool secret_unlocked();
void set_secret_unlocked(bool value);

// The privacy part alone, over a book-id column expression ("id", "b.id").
std::string secret_books_filter(std::string_view id_column);

// True when a private-shelf password is stored.
bool has_secret_password(core::Core& core);

// The stored form of a password: an Argon2id PHC string (m=19456, t=2, p=1, a fresh 16-byte
// salt). Throws Failure("rng failure") when the system cannot give random bytes.
std::string hash_secret_password(std::string_view password);
// Whether password matches a stored PHC string. Malformed strings and strings whose cost
// exceeds what this program ever writes never verify.
bool verify_secret_password(std::string_view stored, std::string_view password);

}  // namespace orvel::library
