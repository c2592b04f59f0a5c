#include <gtest/gtest.h>

// Placeholder: program tests land here.
TEST(ProgramPlaceholder, Builds) { SUCCEED(); }
