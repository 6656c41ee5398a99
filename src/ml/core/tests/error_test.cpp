/*
 * Fixes the exact text of errors and of the numbers printed inside them, so that a change of
 * wording or format shows up here. Errors are built through one factory per kind and then checked
 * for kind and rendered text. Not-fitted and I/O errors have a second way of being built, tested
 * separately. The number tests cover plain, scientific and fixed-point forms, including the
 * non-finite values that each spells as words.
 */
#include "ml/core/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ml/core/number_text.h"

namespace rudivir::ml {
namespace {

TEST(MlErrorTest, EveryKindRendersItsFixedTextInDeclarationOrder) {
  struct Case {
    MlError error;
    MlError::Kind kind;
    std::string text;
  };
  // Rows must stay in the order in which the kinds are declared, because the loop below compares
  // each kind's numeric value with its row number.
  const std::vector<Case> cases = {
      {MlError::not_fitted("Ridge"), MlError::Kind::NotFitted,
       "this Ridge instance is not fitted yet \xE2\x80\x94 call fit() first"},
      {MlError::invalid_input("X has 0 samples"), MlError::Kind::InvalidInput, "invalid input: X has 0 samples"},
      {MlError::dimension_mismatch("3 features", "2 features"), MlError::Kind::DimensionMismatch,
       "dimension mismatch: expected 3 features, got 2 features"},
      {MlError::invalid_parameter("alpha", "must be >= 0"), MlError::Kind::InvalidParameter,
       "invalid parameter `alpha`: must be >= 0"},
      {MlError::convergence_failed(100, "lbfgs did not converge"), MlError::Kind::ConvergenceFailed,
       "convergence failed after 100 iterations: lbfgs did not converge"},
      {MlError::linear_algebra("singular matrix"), MlError::Kind::LinearAlgebra, "linear algebra error: singular matrix"},
      {MlError::serialization("io error: unexpected end of file"), MlError::Kind::Serialization,
       "serialization error: io error: unexpected end of file"},
      {MlError::numerical("overflow"), MlError::Kind::Numerical, "numerical error: overflow"},
      {MlError::unsupported("sparse input"), MlError::Kind::Unsupported, "unsupported operation: sparse input"},
      {MlError::io(std::make_error_code(std::errc::no_such_file_or_directory)), MlError::Kind::Io,
       "I/O error: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Inserting or reordering a kind shifts the values after it and fails here, even if the texts
    // are still right.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
  }
}

TEST(MlErrorTest, NotFittedFromAWholeSentenceDisplaysItUnchanged) {
  const MlError error = MlError::not_fitted_sentence("Pipeline has no final estimator \xE2\x80\x94 cannot predict");
  EXPECT_EQ(error.kind(), MlError::Kind::NotFitted);
  EXPECT_EQ(error.to_string(), "Pipeline has no final estimator \xE2\x80\x94 cannot predict");
  // The same string passed to not_fitted is taken as a model's name and set inside the fixed
  // sentence, so the two errors must not compare equal.
  EXPECT_NE(error, MlError::not_fitted("Pipeline has no final estimator \xE2\x80\x94 cannot predict"));
}

TEST(MlErrorTest, IoKeepsItsErrorValueBesideAFullerText) {
  // The system's wording differs between platforms, so the expected text is built from
  // code.message() rather than written out.
  const auto code = std::make_error_code(std::errc::permission_denied);
  const MlError error = MlError::io(code, code.message() + " at path \"/x/.tmpAbCdEf\"");
  // The longer text replaces only what is displayed; callers can still branch on the error code.
  EXPECT_EQ(error.code(), code);
  EXPECT_EQ(error.to_string(), "I/O error: " + code.message() + " at path \"/x/.tmpAbCdEf\"");
  // A bare text, with no error code given, gets the same prefix.
  EXPECT_EQ(MlError::io(std::string("disk on fire")).to_string(), "I/O error: disk on fire");
}

TEST(NumberTextTest, TheThreeFormsOfMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(number_text(0.0), "0");
  // The sign of negative zero is kept, although -0.0 == 0.0.
  EXPECT_EQ(number_text(-0.0), "-0");
  EXPECT_EQ(number_text(1.0), "1");
  EXPECT_EQ(number_text(-0.5), "-0.5");
  // Small and large magnitudes are written out in full, never with an exponent: 1e20 becomes a 1
  // and twenty zeros.
  EXPECT_EQ(number_text(0.00001), "0.00001");
  EXPECT_EQ(number_text(1e20), "100000000000000000000");
  EXPECT_EQ(number_text(inf), "inf");
  EXPECT_EQ(number_text(-inf), "-inf");
  EXPECT_EQ(number_text(nan), "NaN");

  // The second argument counts digits after the point. The exponent has no plus sign and no
  // padding, unlike printf's 1.00e-03.
  EXPECT_EQ(scientific_text(0.001, 2), "1.00e-3");
  // 12345 is 1.2345e4, cut to two decimals as 1.23.
  EXPECT_EQ(scientific_text(12345.0, 2), "1.23e4");
  EXPECT_EQ(scientific_text(1.0, 2), "1.00e0");
  EXPECT_EQ(scientific_text(-2.5e-10, 2), "-2.50e-10");
  EXPECT_EQ(scientific_text(1e100, 2), "1.00e100");
  // Non-finite values ignore the digit count, here and in fixed_text.
  EXPECT_EQ(scientific_text(nan, 2), "NaN");
  EXPECT_EQ(scientific_text(-inf, 2), "-inf");

  // Zeros pad the text to the requested four decimals.
  EXPECT_EQ(fixed_text(0.6, 4), "0.6000");
  // The fifth decimal is 6, so the fourth rounds from 5 to 6, away from zero.
  EXPECT_EQ(fixed_text(-1.23456, 4), "-1.2346");
  EXPECT_EQ(fixed_text(inf, 4), "inf");
  EXPECT_EQ(fixed_text(nan, 4), "NaN");
}

}  // namespace
}  // namespace rudivir::ml
