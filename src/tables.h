// The data that the pipeline and the component stage share: the three symbol
// tables of a run (λ, ω, σ), the graph of its links, and the observer that
// tests and diagnostics attach to a run.
//
// Layout. All three tables keep their meaning, n x n and indexed
// table[row][column], but not the n² heap objects that the meaning suggests:
//   - LambdaTable and OmegaTable hold a handle only where a symbol exists
//     (n - 1 λ, the n error variances and the bidirected pairs), in a hash
//     map keyed by row * n + column; every other entry reads as empty.
//   - SigmaTable holds the covariance values as one flat array of signed
//     64-bit residues, one per unordered pair {x, y}: Σ is symmetric, so the
//     upper triangle (x <= y) is stored, row after row, and [x][y] and [y][x]
//     read and write the same residue. That is 4 bytes per entry of the n x n
//     table instead of a handle and a heap object. A Sigma object is made
//     only when a handle is taken (a Fraction of the result takes two; [x][y]
//     and [y][x] remain distinct objects) and is shared from then on: the
//     table keeps it, and every later write through the table reaches it.
// Entries are reached as before: table[x][y] yields a small reference with
// operator-> and a conversion to the shared handle, so that
// sigma[x][y]->getInTermsOfLambdaAndOmega() and Fraction(sigma[0][j], ...)
// read as they always did. Hot loops use value() and row() instead.
#ifndef VELMORA_TABLES_H
#define VELMORA_TABLES_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model.h"

namespace velmora {

using NodePair = std::pair<uint64_t, uint64_t>;

/// An n x n table of shared symbol handles that stores only the entries
/// present. table[row][column] reads an entry (empty when absent) and
/// assigns one.
template <class T>
class SymbolTable {
public:
    using Handle = std::shared_ptr<T>;

    /// One entry: converts to its handle, tests as present, dereferences to
    /// the symbol, and takes a handle by assignment.
    class Ref {
    public:
        Ref(SymbolTable* table, uint64_t key) : table_(table), key_(key) {}
        Ref(const Ref&) = default;
        Ref& operator=(Handle h) {
            table_->cells_[key_] = std::move(h);
            return *this;
        }
        Ref& operator=(const Ref& other) { return *this = other.handle(); }
        Handle handle() const { return table_->find(key_); }
        operator Handle() const { return handle(); }
        explicit operator bool() const { return table_->find(key_) != nullptr; }
        T* operator->() const { return table_->findRaw(key_); }
        T& operator*() const { return *table_->findRaw(key_); }

    private:
        SymbolTable* table_;
        uint64_t key_;
    };

    class ConstRow {
    public:
        ConstRow(const SymbolTable* table, uint64_t row) : table_(table), row_(row) {}
        Handle operator[](uint64_t column) const { return table_->find(row_ * table_->n_ + column); }

    private:
        const SymbolTable* table_;
        uint64_t row_;
    };

    class Row {
    public:
        Row(SymbolTable* table, uint64_t row) : table_(table), row_(row) {}
        Ref operator[](uint64_t column) const { return Ref(table_, row_ * table_->n_ + column); }

    private:
        SymbolTable* table_;
        uint64_t row_;
    };

    explicit SymbolTable(uint64_t n = 0) : n_(n) {}

    uint64_t size() const { return n_; }
    Row operator[](uint64_t row) { return Row(this, row); }
    ConstRow operator[](uint64_t row) const { return ConstRow(this, row); }

    /// The symbol at [row][column], or null when absent.
    T* get(uint64_t row, uint64_t column) const { return findRaw(row * n_ + column); }

    /// Calls f(row, column, symbol) for every present entry, in no fixed order.
    template <class F>
    void forEach(F&& f) const {
        for (const auto& cell : cells_) {
            if (cell.second) f(cell.first / n_, cell.first % n_, *cell.second);
        }
    }

private:
    Handle find(uint64_t key) const {
        const auto it = cells_.find(key);
        return it == cells_.end() ? Handle() : it->second;
    }
    T* findRaw(uint64_t key) const {
        const auto it = cells_.find(key);
        return it == cells_.end() ? nullptr : it->second.get();
    }

    uint64_t n_;
    std::unordered_map<uint64_t, Handle> cells_;
};

using LambdaTable = SymbolTable<Lambda>;
using OmegaTable = SymbolTable<Omega>;

/// The n x n covariance values σ[x][y] of a run: one flat array of residues,
/// the upper triangle row after row (all zero at the start), and the Sigma
/// objects of the entries whose handle has been taken. The table is
/// symmetric by construction: a write to [x][y] is a write to [y][x].
///
/// The values live behind a pointer: a const table, as the trek evaluation
/// receives it, still writes them (as it would write the Sigma objects
/// behind the handles of a table of handles).
class SigmaTable {
public:
    /// One entry: reads and writes the value (getInTermsOfLambdaAndOmega,
    /// setInTermsOfLambdaAndOmega through ->), converts to the shared
    /// handle of its Sigma, and takes a handle by assignment (the table then
    /// shares that object and adopts its value).
    class Ref {
    public:
        Ref(const SigmaTable* table, uint64_t x, uint64_t y) : table_(table), x_(x), y_(y) {}
        const Ref* operator->() const { return this; }
        uint64_t getX() const { return x_; }
        uint64_t getY() const { return y_; }
        int64_t getInTermsOfLambdaAndOmega() const { return table_->value(x_, y_); }
        void setInTermsOfLambdaAndOmega(int64_t v) const { table_->setValue(x_, y_, v); }
        std::shared_ptr<Sigma> handle() const { return table_->handle(x_, y_); }
        operator std::shared_ptr<Sigma>() const { return handle(); }
        explicit operator bool() const { return true; }
        const Ref& operator=(std::shared_ptr<Sigma> h) const {
            table_->adopt(x_, y_, std::move(h));
            return *this;
        }

    private:
        const SigmaTable* table_;
        uint64_t x_;
        uint64_t y_;
    };

    class Row {
    public:
        Row(const SigmaTable* table, uint64_t x) : table_(table), x_(x) {}
        Ref operator[](uint64_t y) const { return Ref(table_, x_, y); }

    private:
        const SigmaTable* table_;
        uint64_t x_;
    };

    SigmaTable() = default;
    /// n² zero residues. Fresh memory from the system is zero already, so
    /// nothing is touched here; the pages are touched by their first write.
    explicit SigmaTable(uint64_t n);
    SigmaTable(SigmaTable&&) noexcept = default;
    SigmaTable& operator=(SigmaTable&&) noexcept = default;
    SigmaTable(const SigmaTable&) = delete;
    SigmaTable& operator=(const SigmaTable&) = delete;

    uint64_t size() const { return n_; }
    Row operator[](uint64_t x) const { return Row(this, x); }

    int64_t value(uint64_t x, uint64_t y) const { return x <= y ? upperRow(x)[y] : upperRow(y)[x]; }
    /// Row x of the upper triangle, writable (see the class comment):
    /// upperRow(x)[y] is σ[x][y] for x <= y < n only.
    int64_t* upperRow(uint64_t x) const { return values_.get() + x * n_ - x * (x + 1) / 2; }
    /// Copies the whole row x, σ[x][0 .. n), into out: the column above the
    /// diagonal gathered from the earlier rows, then the stored row.
    void fullRow(uint64_t x, int64_t* out) const;
    /// Writes σ[x][y] (= σ[y][x]) and the Sigma objects of both, if taken.
    void setValue(uint64_t x, uint64_t y, int64_t v) const;
    /// The shared Sigma of [x][y], made now with the current value if no
    /// handle was taken before.
    std::shared_ptr<Sigma> handle(uint64_t x, uint64_t y) const;
    /// Shares `h` as the Sigma of [x][y] and takes its value (for [y][x] too).
    void adopt(uint64_t x, uint64_t y, std::shared_ptr<Sigma> h) const;
    /// After writes through upperRow(): copies the values into the Sigma
    /// objects of the handles taken so far.
    void syncHandles() const;

private:
    struct FreeValues {
        void operator()(int64_t* p) const { std::free(p); }
    };

    void updateHandle(uint64_t x, uint64_t y, int64_t v) const;

    uint64_t n_ = 0;
    std::unique_ptr<int64_t[], FreeValues> values_;
    // Handles taken so far, keyed by x * n + y. Behind a pointer for the same
    // reason as the values.
    std::unique_ptr<std::unordered_map<uint64_t, std::shared_ptr<Sigma>>> handles_ =
        std::make_unique<std::unordered_map<uint64_t, std::shared_ptr<Sigma>>>();
};

/// Links of the run: one adjacency list per node, each in increasing node
/// order; every link is listed at both ends; node 0 never occurs.
using MissingEdgeGraph = std::vector<std::vector<uint64_t>>;

/// What the component stage does with a component.
enum class ComponentAction { kPath, kCycleSearch, kFasterSearch };

/// Optional window into a run, for tests and diagnostics. identify and the
/// component stage call it at fixed points; the default does nothing. It
/// cannot change a run.
class RunObserver {
public:
    virtual ~RunObserver();
    /// The root list and the kept links, once the rank tests are done.
    virtual void linksFound(const std::vector<uint64_t>& rootList, const std::vector<NodePair>& kept);
    /// A component handed to the component stage: its nodes in depth-first
    /// preorder, what happens to it, and its draws (the index of its first
    /// draw among all draws of the run, and how many it made).
    virtual void componentHandled(const std::vector<uint64_t>& component, ComponentAction action,
                                  uint64_t firstDraw, uint64_t drawCount);
    /// A power of the component matrix examined by the faster cycle search.
    virtual void exponentExamined(uint64_t exponent);
    /// A cycle found: its length, start position and walk (component
    /// positions), and the product of the blocks along the walk as
    /// [[q00, q01], [q10, q11]].
    virtual void cycleFound(uint64_t length, uint64_t startPosition, const std::vector<uint64_t>& walk,
                            int64_t q00, int64_t q01, int64_t q10, int64_t q11);
    /// The run is complete; drawCount random values were drawn in all.
    virtual void runFinished(uint64_t drawCount);
};

}  // namespace velmora

#endif  // VELMORA_TABLES_H
