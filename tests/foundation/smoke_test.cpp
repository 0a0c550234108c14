/*
 * Checks that vq::ResultName gives result code 1 the name VQ_No_Err.
 */
#include <gtest/gtest.h>
#include "foundation/vq_types.hpp"
TEST(ResultNames, Placeholder) { EXPECT_EQ(vq::ResultName(1), "VQ_No_Err"); }
