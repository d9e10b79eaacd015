// Model values: the parameter symbols of a tree model and the records that say
// how one directed edge parameter is identified.
//
// Nodes are unsigned 64-bit and 0-based (node 0 is the root). Symbols live on
// the heap behind shared handles: the symbol tables of a run and the Fraction
// records of its result share the same Sigma objects.
#ifndef VELMORA_MODEL_H
#define VELMORA_MODEL_H

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

namespace velmora {

class RandomTool;

/// Common base of the parameter symbols.
class Variable {
public:
    virtual ~Variable();
    /// Writes the symbol's text form and returns the stream.
    virtual std::ostream& print(std::ostream& os) const = 0;
};

/// Writes a symbol through its print().
std::ostream& operator<<(std::ostream& os, const Variable& v);

/// λ of the directed edge first -> second (parent -> child), with a random
/// nonzero field value drawn on construction.
class Lambda : public Variable {
public:
    /// Exactly one getRandomSmallerPrime() draw.
    Lambda(const std::shared_ptr<RandomTool>& tool, uint64_t first, uint64_t second);
    ~Lambda() override;
    int64_t getValue() const { return value_; }
    std::ostream& print(std::ostream& os) const override;

private:
    uint64_t first_;
    uint64_t second_;
    int64_t value_;
};

/// ω of the bidirected edge {first, second}, or of node i's error variance
/// when first == second == i; random nonzero value drawn on construction.
class Omega : public Variable {
public:
    /// Exactly one getRandomSmallerPrime() draw.
    Omega(const std::shared_ptr<RandomTool>& tool, uint64_t first, uint64_t second);
    ~Omega() override;
    int64_t getValue() const { return value_; }
    std::ostream& print(std::ostream& os) const override;

private:
    uint64_t first_;
    uint64_t second_;
    int64_t value_;
};

/// The covariance entry σ(x, y); its value starts at 0 and is set by the
/// trek evaluation.
class Sigma : public Variable {
public:
    Sigma(uint64_t x, uint64_t y) : x_(x), y_(y) {}
    ~Sigma() override;
    uint64_t getX() const { return x_; }
    uint64_t getY() const { return y_; }
    int64_t getInTermsOfLambdaAndOmega() const { return value_; }
    void setInTermsOfLambdaAndOmega(int64_t value) { value_ = value; }
    std::ostream& print(std::ostream& os) const override;

private:
    uint64_t x_;
    uint64_t y_;
    int64_t value_ = 0;
};

/// λ = σ(P) / σ(Q): the root serves as instrument.
class Fraction {
public:
    Fraction(std::shared_ptr<Sigma> P, std::shared_ptr<Sigma> Q) : P_(std::move(P)), Q_(std::move(Q)) {}
    std::shared_ptr<Sigma> getP() const { return P_; }
    std::shared_ptr<Sigma> getQ() const { return Q_; }

private:
    std::shared_ptr<Sigma> P_;
    std::shared_ptr<Sigma> Q_;
};

/// λ is a root of the quadratic that an identifying cycle through `nodes`
/// yields (the first node is the one whose edge it identifies).
///
/// Identifiability codes: 0 two-identifiable; 1 one-identifiable because the
/// leading coefficient vanishes for the directed edge (I, J); 2 because the
/// discriminant vanishes; 3 because only one root satisfies the equation of
/// the missing bidirected edge {I, J}. The reasons are readable in codes 1
/// and 3 only.
class Cycle {
public:
    enum Code : int32_t {
        kTwoIdentifiable = 0,
        kAZero = 1,
        kDiscriminantZero = 2,
        kOneOption = 3,
    };

    explicit Cycle(const std::vector<uint64_t>& nodes) : nodes_(nodes) {}

    void setTwoIdentifiable() { code_ = kTwoIdentifiable; }
    void setOneIdentifiableAZero(uint64_t i, uint64_t j) { setWithReason(kAZero, i, j); }
    void setOneIdentifiableDiscriminantZero() { code_ = kDiscriminantZero; }
    void setOneIdentifiableOneOption(uint64_t i, uint64_t j) { setWithReason(kOneOption, i, j); }

    bool isTwoIdentifiable() const { return code_ == kTwoIdentifiable; }
    int32_t getIdentifiability() const { return code_; }
    /// Throw std::logic_error unless the code is 1 or 3.
    uint64_t getReasonI() const;
    uint64_t getReasonJ() const;
    std::vector<uint64_t> getNodes() const { return nodes_; }

private:
    void setWithReason(Code code, uint64_t i, uint64_t j) {
        code_ = code;
        reasonI_ = i;
        reasonJ_ = j;
    }
    bool hasReasons() const { return code_ == kAZero || code_ == kOneOption; }

    std::vector<uint64_t> nodes_;
    int32_t code_ = kTwoIdentifiable;
    uint64_t reasonI_ = 0;
    uint64_t reasonJ_ = 0;
};

/// λ follows along missing-edge links: `nodes` runs from a neighbour of the
/// entry's own node (not listed) to the node whose Fraction or Cycle it
/// borrows. Never empty.
class Path {
public:
    explicit Path(const std::vector<uint64_t>& nodes) : nodes_(nodes) {}
    std::vector<uint64_t> getNodes() const { return nodes_; }
    uint64_t getBack() const { return nodes_.back(); }

private:
    std::vector<uint64_t> nodes_;
};

std::ostream& operator<<(std::ostream& os, const Fraction& f);
std::ostream& operator<<(std::ostream& os, const Cycle& c);
std::ostream& operator<<(std::ostream& os, const Path& p);

/// Alternative indexes of an EdgeIdentification.
enum EdgeKind : std::size_t { kFraction = 0, kCycle = 1, kPath = 2 };

/// How one edge is identified; empty when it is not.
using EdgeIdentification = std::optional<std::variant<Fraction, Cycle, Path>>;

/// What identify returns: one entry per node (entry 0, the root's, is always
/// empty), then the seed and the prime of the run.
struct IdentificationResult {
    std::vector<EdgeIdentification> entries;
    uint64_t seed = 0;
    int64_t prime = 0;
};

}  // namespace velmora

#endif  // VELMORA_MODEL_H
