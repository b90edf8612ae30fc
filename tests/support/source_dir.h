#pragma once

// The checkout the tests read their fixtures from. It is compiled into one file only, so that the
// other test files do not depend on where the checkout lies and a compiler cache serves any clone.
const char* orvel_test_source_dir();
