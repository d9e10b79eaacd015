#include "tables.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace velmora {

RunObserver::~RunObserver() = default;
void RunObserver::linksFound(const std::vector<uint64_t>&, const std::vector<NodePair>&) {}
void RunObserver::componentHandled(const std::vector<uint64_t>&, ComponentAction, uint64_t, uint64_t) {}
void RunObserver::exponentExamined(uint64_t) {}
void RunObserver::cycleFound(uint64_t, uint64_t, const std::vector<uint64_t>&, int64_t, int64_t, int64_t,
                             int64_t) {}
void RunObserver::runFinished(uint64_t) {}

SigmaTable::SigmaTable(uint64_t n) : n_(n) {
    const uint64_t count = n * (n + 1) / 2;
    if (count == 0) return;
    // calloc hands out large blocks as fresh zero pages straight from the
    // system, so the n² zeros cost nothing until the recurrence writes them.
    void* block = std::calloc(count, sizeof(int64_t));
    if (block == nullptr) throw std::bad_alloc();
    values_.reset(static_cast<int64_t*>(block));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Ask for transparent huge pages where the system gives them on request:
    // the first touch of the table then faults once per 2 MiB, not per 4 kiB.
    const uint64_t bytes = count * sizeof(int64_t);
    const uintptr_t huge = uintptr_t(1) << 21;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void SigmaTable::fullRow(uint64_t x, int64_t* out) const {
    // σ[y][x] for y < x sits in row y at column x: index x for y = 0, and
    // each further row starts n - y - 1 places later than its column x.
    const int64_t* values = values_.get();
    uint64_t index = x;
    for (uint64_t y = 0; y < x; ++y) {
        out[y] = values[index];
        index += n_ - y - 1;
    }
    const int64_t* row = upperRow(x);
    std::copy(row + x, row + n_, out + x);
}

void SigmaTable::updateHandle(uint64_t x, uint64_t y, int64_t v) const {
    if (handles_->empty()) return;
    const auto it = handles_->find(x * n_ + y);
    if (it != handles_->end() && it->second) it->second->setInTermsOfLambdaAndOmega(v);
}

void SigmaTable::setValue(uint64_t x, uint64_t y, int64_t v) const {
    (x <= y ? upperRow(x)[y] : upperRow(y)[x]) = v;
    updateHandle(x, y, v);
    if (x != y) updateHandle(y, x, v);
}

std::shared_ptr<Sigma> SigmaTable::handle(uint64_t x, uint64_t y) const {
    std::shared_ptr<Sigma>& h = (*handles_)[x * n_ + y];
    if (!h) {
        h = std::make_shared<Sigma>(x, y);
        h->setInTermsOfLambdaAndOmega(value(x, y));
    }
    return h;
}

void SigmaTable::adopt(uint64_t x, uint64_t y, std::shared_ptr<Sigma> h) const {
    const int64_t v = h ? h->getInTermsOfLambdaAndOmega() : 0;
    (*handles_)[x * n_ + y] = std::move(h);
    setValue(x, y, v);
}

void SigmaTable::syncHandles() const {
    for (auto& [key, h] : *handles_) {
        if (h) h->setInTermsOfLambdaAndOmega(value(key / n_, key % n_));
    }
}

}  // namespace velmora
