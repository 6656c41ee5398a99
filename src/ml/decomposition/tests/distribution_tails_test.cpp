/*
 * Checks a log-gamma function and the upper tails of the F and chi-square distributions against
 * tabulated values, closed forms and edge inputs. Ordinary arguments are compared within a
 * tolerance, while zero, negative, NaN and infinite statistics must give exactly 1 or 0.
 */
#include "ml/decomposition/distribution_tails.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rudivir::ml {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DistributionTailsTest, LnGammaAtKnownPoints) {
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-15);
  EXPECT_NEAR(ln_gamma(0.5), 0.5723649429247001, 1e-14);
  EXPECT_NEAR(ln_gamma(0.25), 1.2880225246980774, 1e-13);  // reflection branch
  EXPECT_NEAR(ln_gamma(10.0), std::log(362880.0), 1e-12);
}

TEST(DistributionTailsTest, FSurvivalAgainstReferenceValues) {
  struct Case {
    double f, dfn, dfd, want;
  };
  // Reference values of the F distribution's survival function. The first and
  // the 1e-3 rows sit above the symmetry point, where the fraction is evaluated
  // at 1 - x.
  for (const Case& c : {Case{1e-4, 1, 100, 0.99204121023423}, Case{4, 2, 10, 0.05292214940134466},
                        Case{1, 1, 1, 0.5}, Case{0.5, 3, 7, 0.6940363875688136},
                        Case{2.5, 4, 40, 0.057646075230342396}, Case{1e-3, 2, 200, 0.9990005048283386},
                        Case{0.01, 10, 3, 0.9999999067247471}, Case{30, 5, 5, 0.0009804305497387498}}) {
    // The absolute part keeps the bound usable for tiny tails: a want of 0.00098 allows about
    // 1.1e-12, a want of 0.5 about 5.1e-11.
    EXPECT_NEAR(f_survival(c.f, c.dfn, c.dfd), c.want, 1e-12 + 1e-10 * c.want) << c.f << " " << c.dfn << " " << c.dfd;
  }
}

TEST(DistributionTailsTest, FSurvivalGuards) {
  EXPECT_EQ(f_survival(0.0, 2, 3), 1.0);
  EXPECT_EQ(f_survival(-1.0, 2, 3), 1.0);
  // EXPECT_EQ also rejects a NaN result, since NaN equals nothing, so the guard has to turn it
  // into 1.
  EXPECT_EQ(f_survival(kNaN, 2, 3), 1.0);
  EXPECT_EQ(f_survival(kInf, 2, 3), 0.0);
  EXPECT_EQ(f_survival(2.0, 2, 0), 0.0);  // x = 0
  // 5e-324 is the smallest positive double, so it passes a guard for f <= 0 and has to survive the
  // arithmetic itself.
  EXPECT_GT(f_survival(5e-324, 2, 3), 0.99);
  for (double f : {1e-300, 1e-8, 0.3, 1.0, 7.0, 1e6, 1e300})
    for (double dfn : {1.0, 2.0, 9.0})
      for (double dfd : {1.0, 4.0, 1000.0}) {
        const double v = f_survival(f, dfn, dfd);
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
      }
}

TEST(DistributionTailsTest, ChiSquareSurvival) {
  struct Case {
    double s, df, want;
  };
  // With 2 degrees of freedom the tail is exp(-s/2), which gives the exact wants: s = 2 yields
  // exp(-1), s = 10 yields exp(-5).
  for (const Case& c : {Case{3, 5, 0.6999858358786276}, Case{2, 2, std::exp(-1.0)}, Case{10, 2, std::exp(-5.0)},
                        Case{0.1, 9, 0.9999999743696746}, Case{50, 3, 7.989179244951495e-11},
                        Case{1e-5, 1, 0.9974768716831944}}) {
    EXPECT_NEAR(chi2_survival(c.s, c.df), c.want, 1e-12 + 1e-10 * c.want) << c.s << " " << c.df;
  }
  EXPECT_EQ(chi2_survival(0.0, 3), 1.0);
  EXPECT_EQ(chi2_survival(kNaN, 3), 1.0);
  EXPECT_EQ(chi2_survival(-2.0, 3), 1.0);
  EXPECT_EQ(chi2_survival(kInf, 3), 0.0);
}

}  // namespace
}  // namespace rudivir::ml
