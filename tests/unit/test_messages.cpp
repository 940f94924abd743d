#include <gtest/gtest.h>

#include "output/message.h"

TEST(Placeholder, Builds) { SUCCEED(); }
