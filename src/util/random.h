#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>

// The system's cryptographically secure random generator, reporting failure as a value.
namespace orvel::util {

// Fills out with random bytes, or gives the generator's error text.
std::expected<void, std::string> fill_random(std::span<unsigned char> out);
// n random bytes as 2n lower-case hexadecimal digits.
std::expected<std::string, std::string> random_hex_text(std::size_t n);

// For tests: while an override is set, fill_random calls it instead of the system.
using RandomSource = std::function<std::expected<void, std::string>(std::span<unsigned char>)>;
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(RandomSource source);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    RandomSource previous_;
};

}  // namespace orvel::util
