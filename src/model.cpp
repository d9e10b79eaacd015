/*
 * Renders the model's symbols and identification records as text and guards access to a cycle's
 * reasons. Streaming a symbol dispatches through its virtual print, while the record printers read
 * their contents through getters and return the same stream for chaining. Node numbers appear
 * 0-based, as stored.
 */
#include "model.h"

#include <stdexcept>

#include "field.h"

namespace velmora {

Variable::~Variable() = default;
Lambda::~Lambda() = default;
Omega::~Omega() = default;
Sigma::~Sigma() = default;

std::ostream& operator<<(std::ostream& os, const Variable& v) { return v.print(os); }

// The draw happens once here, so the order in which symbols are built decides which value each
// receives.
Lambda::Lambda(const std::shared_ptr<RandomTool>& tool, uint64_t first, uint64_t second)
    : first_(first), second_(second), value_(tool->getRandomSmallerPrime()) {}

std::ostream& Lambda::print(std::ostream& os) const {
    return os << "λ_" << first_ << "," << second_;
}

Omega::Omega(const std::shared_ptr<RandomTool>& tool, uint64_t first, uint64_t second)
    : first_(first), second_(second), value_(tool->getRandomSmallerPrime()) {}

std::ostream& Omega::print(std::ostream& os) const {
    return os << "ω_" << first_ << "," << second_;
}

std::ostream& Sigma::print(std::ostream& os) const { return os << "σ_" << x_ << "," << y_; }

// Codes without a reason throw rather than return the initial 0, which would pass for the root
// node.
uint64_t Cycle::getReasonI() const {
    if (!hasReasons()) throw std::logic_error("getReasonI: value not set");
    return reasonI_;
}

uint64_t Cycle::getReasonJ() const {
    if (!hasReasons()) throw std::logic_error("getReasonJ: value not set");
    return reasonJ_;
}

// Both handles are dereferenced, so neither may be null.
std::ostream& operator<<(std::ostream& os, const Fraction& f) {
    os << "(";
    f.getP()->print(os);
    os << ")/(";
    f.getQ()->print(os);
    return os << ")";
}

std::ostream& operator<<(std::ostream& os, const Cycle& c) {
    const std::vector<uint64_t> nodes = c.getNodes();
    for (uint64_t node : nodes) os << node << "-";
    // Repeating the first node closes the loop: nodes 1, 2, 3 print as 1-2-3-1.
    os << nodes.front();
    switch (c.getIdentifiability()) {
        case Cycle::kAZero:
            os << ". Reason: a = 0 for λ_" << c.getReasonI() << "," << c.getReasonJ();
            break;
        case Cycle::kDiscriminantZero:
            os << ". Reason: Δ = 0";
            break;
        case Cycle::kOneOption:
            os << ". Reason: Equation for missing edge {" << c.getReasonI() << ", " << c.getReasonJ()
               << "} only satisfied by one of the options";
            break;
        // A two-identifiable cycle has no reason to report.
        default:
            break;
    }
    return os;
}

// Nodes 3, 5 print as ->3->5.
std::ostream& operator<<(std::ostream& os, const Path& p) {
    for (uint64_t node : p.getNodes()) os << "->" << node;
    return os;
}

}  // namespace velmora
