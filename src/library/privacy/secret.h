#pragma once
#include <string>
#include <string_view>

#include "core/visibility.h"

namespace orvel::core {
class Core;
}

namespace orvel::library {

// The private shelf's state and its part of the visibility rule (core/visibility.h).
using core::secret_books_filter;
using core::secret_unlocked;
using core::set_secret_unlocked;

// True when a private-shelf password is stored.
bool has_secret_password(core::Core& core);

// The stored form of a password: an Argon2id PHC string (m=19456, t=2, p=1, a fresh 16-byte
// salt). Throws Failure("rng failure") when the system cannot give random bytes.
std::string hash_secret_password(std::string_view password);
// Whether password matches a stored PHC string. Malformed strings and strings whose cost
// exceeds what this program ever writes never verify.
bool verify_secret_password(std::string_view stored, std::string_view password);

}  // namespace orvel::library
