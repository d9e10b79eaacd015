// The run's check inside MathicGB's Gröbner bases, for the counts
// (count_algebra.cpp) and the solver (solve.cpp).
#ifndef VELMORA_MATHICGB_DETAIL_H
#define VELMORA_MATHICGB_DETAIL_H

#include <mathicgb.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "control.h"

namespace velmora {
namespace mathicgb_detail {

/// The resident memory of the process in bytes (/proc/self/statm); 0 where
/// it cannot be read.
inline uint64_t residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long long size = 0, resident = 0;
    const int read = std::fscanf(file, "%llu %llu", &size, &resident);
    std::fclose(file);
    const long page = sysconf(_SC_PAGESIZE);
    return read == 2 && page > 0 ? static_cast<uint64_t>(resident) * static_cast<uint64_t>(page) : 0;
}

/// MathicGB calls the run's check through this callback. An exception of the
/// check (an interrupt) must not unwind through the library, so it is kept
/// and the computation asked to stop; the caller rethrows it. MathicGB has no
/// memory limit of its own: with watchMemory the callback also measures how
/// far the resident memory has grown since the basis began, and stops a
/// basis whose growth exceeds the memory left (the run's limit, or what the
/// machine still has available), matrix by matrix.
class CheckCallback : public mgb::GroebnerConfiguration::Callback {
public:
    CheckCallback(RunControl* control, bool watchMemory)
        : control_(control), watchMemory_(watchMemory), start_(watchMemory ? residentBytes() : 0) {}
    Action call() override {
        try {
            // One matrix of F4 can take a second or more, far more than the
            // checkInterval products of the other stages: every callback is
            // a check, whatever the interval (the count restarts after it).
            stepOf(control_, uint64_t(1) << 62);
            if (control_ && watchMemory_) {
                const uint64_t now = residentBytes();
                if (now > start_) {
                    control_->refuseIfNoRoom(now - start_, "The Gröbner basis of the count", " for its matrices");
                }
            }
        } catch (...) {
            error_ = std::current_exception();
            return StopWithNoOutputAction;
        }
        return ContinueAction;
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    RunControl* control_;
    bool watchMemory_;
    uint64_t start_;
    std::exception_ptr error_;
};

/// Receives MathicGB's Gröbner basis, one Poly per polynomial of the basis.
/// The caller's representation of a polynomial is its Terms policy:
/// Terms::reserve(poly, n) before the n terms of a polynomial and
/// Terms::add(poly, coefficient, exponents) for each (exponents as a vector
/// of one entry per variable).
template <class Poly, class Terms>
class BasisCollector {
public:
    using Coefficient = mgb::GroebnerConfiguration::Coefficient;
    using VarIndex = mgb::GroebnerConfiguration::VarIndex;
    using Exponent = mgb::GroebnerConfiguration::Exponent;
    using Component = mgb::GroebnerConfiguration::Component;

    BasisCollector(Coefficient modulus, VarIndex vars) : modulus_(modulus), vars_(vars) {}
    Coefficient modulus() const { return modulus_; }
    VarIndex varCount() const { return vars_; }
    Component comCount() const { return 1; }
    void idealBegin() {}
    void idealBegin(size_t count) { basis.reserve(count); }
    void appendPolynomialBegin() { basis.emplace_back(); }
    void appendPolynomialBegin(size_t terms) {
        basis.emplace_back();
        Terms::reserve(basis.back(), terms);
    }
    void appendTermBegin(Component) { exponents_.assign(vars_, 0); }
    void appendExponent(VarIndex index, Exponent exponent) { exponents_[index] = static_cast<unsigned long>(exponent); }
    void appendTermDone(Coefficient coefficient) { Terms::add(basis.back(), coefficient, exponents_); }
    void appendPolynomialDone() {}
    void idealDone() {}

    std::vector<Poly> basis;

private:
    Coefficient modulus_;
    VarIndex vars_;
    std::vector<unsigned long> exponents_;
};

}  // namespace mathicgb_detail
}  // namespace velmora

#endif  // VELMORA_MATHICGB_DETAIL_H
