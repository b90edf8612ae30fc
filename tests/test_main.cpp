/*
 * Runs the tests, then shuts the runtime down before returning their result.
 */
#include <gtest/gtest.h>

#include "app/runtime.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    orvel::app::shutdown_runtime();
    return rc;
}
