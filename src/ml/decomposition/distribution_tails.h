// Upper-tail probabilities of the F and chi-square distributions, for the
// p-values of the univariate feature scores: ln Γ by the Lanczos approximation
// (g = 7, nine coefficients), the regularised incomplete beta function by its
// continued fraction (modified Lentz, at most 200 steps, tolerance 1e-14) and the
// regularised incomplete gamma function by its series or continued fraction.
// Pure functions; nothing is allocated.
#pragma once

namespace rudivir::ml {

// ln Γ(x); below 0.5 through the reflection formula.
double ln_gamma(double x);

// P(F > f) for F(dfn, dfd), in [0, 1]: 1 for f = 0, a negative f or NaN; 0 for
// f = +inf and for dfd = 0. The continued fraction is evaluated on the side of
// the symmetry point where it converges, so tails near 1 stay accurate.
double f_survival(double f, double dfn, double dfd);

// P(χ² > s) with df degrees of freedom, in [0, 1]: 1 for s = 0, a negative s or
// NaN; 0 for s = +inf.
double chi2_survival(double s, double df);

}  // namespace rudivir::ml
