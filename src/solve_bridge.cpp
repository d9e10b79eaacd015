// The R interface of the solver: every solution of a RAM-form model's
// moment equations at a fitted point (its exact implied moments) or at given
// moments. Converts the arguments, runs the solver under the run settings of
// R's options (interrupts, setTimeLimit) and returns the solutions as a list.
#include <Rcpp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"
#include "control.h"
#include "solve.h"

namespace {

std::vector<velmora::Rational> exactVector(const Rcpp::NumericVector& x) {
    std::vector<velmora::Rational> out;
    out.reserve(static_cast<std::size_t>(x.size()));
    for (R_xlen_t i = 0; i < x.size(); ++i) out.push_back(velmora::exactRational(x[i]));
    return out;
}

const char* statusName(velmora::SolveStatus status) {
    switch (status) {
        case velmora::SolveStatus::kSolved: return "solved";
        case velmora::SolveStatus::kInfinite: return "infinite";
        case velmora::SolveStatus::kEmpty: return "empty";
        case velmora::SolveStatus::kPrimeLimit: return "prime_limit";
    }
    return "unknown";
}

}  // namespace

// Every solution of the model `spec` (as ram_identify() builds it). With
// theta (one double per free parameter) the moments are those that theta
// implies, computed exactly after theta is made to satisfy the equality
// constraints; otherwise sigma (one matrix per group, in the order of the
// group's observed variables) and mu (one vector per group, empty without
// means). data holds the constants of the entries of kind "data"; expected
// is the model's count of solutions at generic moments (0 when unknown). Returns
// status, degree, solutions, primes, bits, radical, the solutions as the
// rows of re and im, is_real, multiplicity, radius (of the balls, or
// Newton's last step), point (theta as solved: the constrained point, or
// NULL), the defined parameters per solution as the rows of defined_re and
// defined_im, nearby_bits (0 when solved at the moments themselves), newton
// (iterations) and residual.
// [[Rcpp::export]]
SEXP velmora_solve_bridge(SEXP spec, SEXP theta, SEXP sigma, SEXP mu, SEXP data, SEXP max_primes, SEXP expected) {
    const velmora::RamModel model = velmora::readRamSpec(spec);
    const std::vector<velmora::Rational> constants = exactVector(Rcpp::NumericVector(data));
    velmora::RamMoments moments;
    Rcpp::RObject point = R_NilValue;
    std::vector<velmora::Rational> solvedPoint;
    if (!Rf_isNull(theta)) {
        solvedPoint = velmora::constrainedPoint(model, exactVector(Rcpp::NumericVector(theta)));
        Rcpp::NumericVector values(solvedPoint.size());
        for (std::size_t k = 0; k < solvedPoint.size(); ++k) values[k] = velmora::rationalValue(solvedPoint[k]);
        point = values;
    } else {
        const Rcpp::List sigmas(sigma), mus(mu);
        for (R_xlen_t g = 0; g < sigmas.size(); ++g) {
            moments.sigma.push_back(exactVector(Rcpp::NumericVector(sigmas[g])));
            moments.mu.push_back(exactVector(Rcpp::NumericVector(mus[g])));
        }
        moments.data = constants;
    }
    velmora::RamSolveSettings settings;
    settings.exact.maxPrimes = static_cast<uint64_t>(Rcpp::as<double>(max_primes));
    settings.expected = static_cast<uint64_t>(Rcpp::as<double>(expected));
    velmora::RunControl control(velmora::runSettingsFromOptions());
    control.enter(velmora::RunStage::kCounting);
    const velmora::RamSolveResult solved =
        velmora::solveRam(model, Rf_isNull(theta) ? std::vector<velmora::Rational>() : solvedPoint, constants, moments,
                          settings, &control);
    const velmora::SolveResult& result = solved.solve;
    const std::size_t n = result.real.size(), q = model.parameterCount, d = model.defined.size();
    Rcpp::NumericMatrix re(static_cast<int>(n), static_cast<int>(q)), im(static_cast<int>(n), static_cast<int>(q));
    Rcpp::NumericMatrix defRe(static_cast<int>(n), static_cast<int>(d)), defIm(static_cast<int>(n), static_cast<int>(d));
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t k = 0; k < q; ++k) {
            re(static_cast<int>(s), static_cast<int>(k)) = result.real[s][k];
            im(static_cast<int>(s), static_cast<int>(k)) = result.imaginary[s][k];
        }
        for (std::size_t k = 0; k < d; ++k) {
            defRe(static_cast<int>(s), static_cast<int>(k)) = solved.definedReal[s][k];
            defIm(static_cast<int>(s), static_cast<int>(k)) = solved.definedImaginary[s][k];
        }
    }
    std::vector<double> multiplicity(result.multiplicity.begin(), result.multiplicity.end());
    return Rcpp::List::create(
        Rcpp::Named("status") = statusName(result.status), Rcpp::Named("degree") = static_cast<double>(result.degree),
        Rcpp::Named("solutions") = static_cast<double>(result.solutions),
        Rcpp::Named("primes") = static_cast<double>(result.primes), Rcpp::Named("bits") = static_cast<double>(result.bits),
        Rcpp::Named("radical") = result.radical, Rcpp::Named("re") = re, Rcpp::Named("im") = im,
        Rcpp::Named("is_real") = Rcpp::wrap(result.isReal), Rcpp::Named("multiplicity") = Rcpp::wrap(multiplicity),
        Rcpp::Named("radius") = Rcpp::wrap(result.radius), Rcpp::Named("point") = point,
        Rcpp::Named("defined_re") = defRe, Rcpp::Named("defined_im") = defIm,
        Rcpp::Named("nearby_bits") = solved.nearbyBits, Rcpp::Named("newton") = static_cast<double>(solved.iterations),
        Rcpp::Named("residual") = solved.residual);
}
