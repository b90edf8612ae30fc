#pragma once
#include <stdexcept>
#include <string>

namespace orvel {

// An expected failure of an operation (bad input, a missing file, a database error): the
// command that meets it fails with this text. Anything else that is thrown is an internal
// fault and is logged as a panic.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// A refusal the user can act on ("wrong password", "empty name"): the command fails with the
// translated text, and nothing is logged.
class Refusal : public Failure {
public:
    using Failure::Failure;
};

}  // namespace orvel
