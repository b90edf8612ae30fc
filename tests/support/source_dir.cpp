/*
 * Answers with ORVEL_TEST_SOURCE_DIR, a string the build has to define.
 */
#include "support/source_dir.h"

const char* orvel_test_source_dir() { return ORVEL_TEST_SOURCE_DIR; }
