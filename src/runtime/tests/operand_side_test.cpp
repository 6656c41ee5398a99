/*
 * Pins both spellings of an operand side: the capitalised name from operand_side_name and the
 * lower-case word inside a fault message.
 */
#include <gtest/gtest.h>

#include "runtime/termination_eval.h"

namespace rudivir::runtime {
namespace {

TEST(OperandSideTest, DumpNamesAndMessageWordsDiffer) {
  EXPECT_EQ(operand_side_name(OperandSide::Observed), "Observed");
  EXPECT_EQ(operand_side_name(OperandSide::Literal), "Literal");
  EXPECT_EQ(TerminationFault(TerminationFault::NonFiniteOperand{OperandSide::Literal}).message(),
            "literal operand is not a finite number");
}

}  // namespace
}  // namespace rudivir::runtime
