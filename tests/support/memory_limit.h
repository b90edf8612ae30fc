#pragma once
// Running a piece of a test in a child process whose address space is capped, so that a parser
// that asks for gigabytes fails there instead of passing on an overcommitting machine.
#include <string>

#include <functional>

namespace orvel::test {

// Whether the cap is applied: AddressSanitizer reserves terabytes of shadow memory, so under
// it the child runs without one.
bool memory_limit_applies();

// Runs `fn` in a forked child limited to `limit_bytes` of address space and returns the text it
// answered; a child that died says how ("killed by signal N", "exit status N").
std::string in_memory_limited_child(unsigned long long limit_bytes, const std::function<std::string()>& fn);

}  // namespace orvel::test
