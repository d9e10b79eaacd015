#include "bridge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "pipeline.h"

namespace velmora {

namespace {

const char* const kDirectedMessage =
    "directed should be a vector containing n-1 integers p_2, …, p_n with 1<=p_i<i, the directed parents of 2, …, n";
const char* const kBidirectedColumnsMessage = "bidirected should be a matrix with two columns";
const char* const kBidirectedRowsMessage = "bidirected should be a matrix with rows (u, v) where 1<=u,v<=n and u != v";

// parents[i] is the 0-based parent of 0-based node i + 1, read from the
// 1-based parent p_(i+2) of the R vector. NA (the most negative integer) and
// every p outside [1, i + 1] fail; the arithmetic is done in 64 bits so that
// no value can overflow.
std::vector<uint64_t> readParents(SEXP directed) {
    const Rcpp::IntegerVector values(directed);
    std::vector<uint64_t> parents;
    parents.reserve(values.size());
    for (R_xlen_t i = 0; i < values.size(); ++i) {
        const int64_t parent = static_cast<int64_t>(values[i]) - 1;
        if (values[i] == NA_INTEGER || parent < 0 || parent > static_cast<int64_t>(i)) {
            throw std::invalid_argument(kDirectedMessage);
        }
        parents.push_back(static_cast<uint64_t>(parent));
    }
    return parents;
}

std::vector<NodePair> readBidirected(SEXP bidirected, uint64_t n) {
    // Coerces with R's rules (attributes kept), then insists on a matrix.
    const Rcpp::IntegerMatrix matrix(bidirected);
    if (matrix.ncol() != 2) throw std::invalid_argument(kBidirectedColumnsMessage);
    const R_xlen_t rows = matrix.nrow();
    auto valid = [n](int value) {
        return value != NA_INTEGER && value >= 1 && static_cast<uint64_t>(value) <= n;
    };
    std::vector<NodePair> pairs;
    pairs.reserve(rows);
    for (R_xlen_t r = 0; r < rows; ++r) {
        const int u = matrix[r];
        const int v = matrix[r + rows];
        if (!valid(u) || !valid(v) || u == v) throw std::invalid_argument(kBidirectedRowsMessage);
        pairs.emplace_back(static_cast<uint64_t>(u) - 1, static_cast<uint64_t>(v) - 1);
    }
    return pairs;
}

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool isLeadingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

Rcpp::List sigmaList(const Sigma& s) {
    return Rcpp::List::create(Rcpp::Named("what") = "sigma", Rcpp::Named("i") = double(s.getX() + 1),
                              Rcpp::Named("j") = double(s.getY() + 1));
}

Rcpp::IntegerVector oneBased(uint64_t first, const std::vector<uint64_t>& rest) {
    Rcpp::IntegerVector v(rest.size() + 1);
    v[0] = static_cast<int>(first + 1);
    for (std::size_t i = 0; i < rest.size(); ++i) v[i + 1] = static_cast<int>(rest[i] + 1);
    return v;
}

Rcpp::List cycleList(const Cycle& cycle) {
    const std::vector<uint64_t> nodes = cycle.getNodes();
    std::vector<uint64_t> walk(nodes.begin() + 1, nodes.end());
    walk.push_back(nodes.front());
    const Rcpp::IntegerVector nodeVector = oneBased(nodes.front(), walk);
    switch (cycle.getIdentifiability()) {
        case Cycle::kTwoIdentifiable:
            return Rcpp::List::create(Rcpp::Named("identifiability") = 2, Rcpp::Named("type") = "cycle",
                                      Rcpp::Named("nodes") = nodeVector);
        case Cycle::kDiscriminantZero:
            return Rcpp::List::create(Rcpp::Named("identifiability") = 1, Rcpp::Named("type") = "cycle",
                                      Rcpp::Named("nodes") = nodeVector,
                                      Rcpp::Named("reason") = "discriminant_is_zero");
        default: {
            const bool aZero = cycle.getIdentifiability() == Cycle::kAZero;
            const Rcpp::List edge = Rcpp::List::create(
                Rcpp::Named("what") = aZero ? "lambda" : "missing_bidirected",
                Rcpp::Named("i") = double(cycle.getReasonI() + 1), Rcpp::Named("j") = double(cycle.getReasonJ() + 1));
            return Rcpp::List::create(Rcpp::Named("identifiability") = 1, Rcpp::Named("type") = "cycle",
                                      Rcpp::Named("nodes") = nodeVector,
                                      Rcpp::Named("reason") = aZero ? "a_is_zero" : "only_one_option",
                                      Rcpp::Named("reason_edge") = edge);
        }
    }
}

// A path reports how many values its source edge admits: 1 for a Fraction,
// 1 or 2 for a Cycle, read in the source's final state.
int pathIdentifiability(const IdentificationResult& result, const Path& path) {
    const EdgeIdentification& source = result.entries[path.getBack()];
    if (source.has_value() && source->index() == kFraction) return 1;
    if (source.has_value() && source->index() == kCycle) return std::get<Cycle>(*source).isTwoIdentifiable() ? 2 : 1;
    throw std::logic_error("resultToList: the source of a path is neither a fraction nor a cycle. Please report this error.");
}

// R_CheckUserInterrupt either returns or jumps: on a pending interrupt (Ctrl-C)
// and on an exceeded setTimeLimit, whose error R raises from there. The jump
// must not pass over the C++ frames of the run, so it runs under R's unwind
// protection: Rcpp catches the jump, throws it as an Rcpp::LongjumpException
// through the core (which releases everything on the way), and the export
// wrapper resumes R's own jump after the C++ stack has unwound. The user thus
// gets R's ordinary interrupt, or R's ordinary time-limit error.
SEXP checkUserInterrupt(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

void checkForInterrupt(RunStage) { Rcpp::unwindProtect(&checkUserInterrupt, nullptr); }

// A number option: NULL when unset; otherwise a single number of at least
// 1, Inf included (no limit), or the call fails with a message that names
// the option. R's own check (R/options.R) applies the same rules first, with
// the package's conditions; this one serves velmora_identify() and any
// caller that reaches the core without it.
std::optional<double> numberOption(const char* name, const char* what) {
    const SEXP value = Rf_GetOption1(Rf_install(name));
    if (Rf_isNull(value)) return std::nullopt;
    const auto fail = [&]() {
        return std::invalid_argument(std::string("The option ") + name + " should be " + what);
    };
    if ((TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP) || Rf_xlength(value) != 1) throw fail();
    const double x = Rf_asReal(value);
    if (std::isnan(x) || x < 1) throw fail();
    return x;
}

}  // namespace

unsigned machineCores() { return std::max(1U, std::thread::hardware_concurrency()); }

RunSettings runSettingsFromOptions() {
    RunSettings settings;
    settings.check = &checkForInterrupt;
    if (const auto limit = numberOption("velmora.max_memory", "a single number of bytes, at least 1, or Inf")) {
        // Inf, and anything beyond 64 bits, is no limit.
        settings.memoryLimit = *limit >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(*limit);
    }
    if (const auto threads = numberOption("velmora.threads", "a single whole number of threads, at least 1, or Inf")) {
        if (std::isfinite(*threads) && *threads != std::floor(*threads)) {
            throw std::invalid_argument(
                "The option velmora.threads should be a single whole number of threads, at least 1, or Inf");
        }
        // More threads than cores only add switching: capped at the cores,
        // which is also what Inf asks for.
        settings.threads = static_cast<unsigned>(std::min(*threads, static_cast<double>(machineCores())));
    } else {
        settings.threads = defaultThreads();
    }
    // The count of values refines a verdict already reached, and a model
    // near the size limits can take minutes of Gröbner bases: by default it
    // stops after kDefaultCountSeconds and leaves the values uncounted.
    settings.countSeconds = kDefaultCountSeconds;
    const SEXP seconds = Rf_GetOption1(Rf_install("velmora.count_seconds"));
    if (!Rf_isNull(seconds)) {
        const double x = (TYPEOF(seconds) == REALSXP || TYPEOF(seconds) == INTSXP) && Rf_xlength(seconds) == 1
                             ? Rf_asReal(seconds)
                             : NAN;
        if (std::isnan(x) || x <= 0) {
            throw std::invalid_argument("The option velmora.count_seconds should be a single number of seconds, above 0, "
                                        "or Inf");
        }
        settings.countSeconds = x;
    }
    return settings;
}

unsigned defaultThreads() { return std::min(machineCores(), kMaxDefaultThreads); }

std::vector<std::pair<uint64_t, uint64_t>> readEdgeMatrix(SEXP x, const char* name) {
    const Rcpp::IntegerMatrix matrix(x);
    if (matrix.ncol() != 2) throw std::invalid_argument(std::string(name) + " should be a matrix with two columns");
    const R_xlen_t rows = matrix.nrow();
    auto node = [](int value) {
        return value == NA_INTEGER || value < 1 ? UINT64_MAX : static_cast<uint64_t>(value) - 1;
    };
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    edges.reserve(rows);
    for (R_xlen_t r = 0; r < rows; ++r) edges.emplace_back(node(matrix[r]), node(matrix[r + rows]));
    return edges;
}

MixedGraph readMixedGraph(SEXP n, SEXP directed, SEXP bidirected) {
    const Rcpp::IntegerVector nValue(n);
    if (nValue.size() != 1 || nValue[0] == NA_INTEGER || nValue[0] < 1) {
        throw std::invalid_argument("n should be a single positive integer");
    }
    MixedGraph graph;
    graph.n = static_cast<uint64_t>(nValue[0]);
    graph.directed = readEdgeMatrix(directed, "directed");
    graph.bidirected = readEdgeMatrix(bidirected, "bidirected");
    return graph;
}

std::optional<int64_t> parsePrimeArgument(SEXP prime) {
    const std::optional<uint64_t> bits = parseDecimalArgument(prime);
    if (!bits) return std::nullopt;
    return static_cast<int64_t>(*bits);
}

const char* parameterTypeName(ParameterType type) {
    switch (type) {
        case ParameterType::kDirected: return "->";
        case ParameterType::kBidirected: return "<->";
        case ParameterType::kVariance: return "var";
    }
    return "";
}

std::optional<uint64_t> parseDecimalArgument(SEXP x) {
    if (Rf_isNull(x)) return std::nullopt;
    if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1) {
        throw std::invalid_argument("seed and prime should be (decimal) strings or NULL");
    }
    const SEXP element = STRING_ELT(x, 0);
    const std::string text = element == NA_STRING ? std::string("NA") : std::string(CHAR(element));

    // An unsigned decimal number at the start of the text: leading white
    // space, an optional sign ("-" negates modulo 2^64), the longest run of
    // digits. Without digits the value is 0 and nothing is consumed.
    std::size_t pos = 0;
    while (pos < text.size() && isLeadingSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    uint64_t value = 0;
    bool overflow = false;
    const std::size_t digitsStart = pos;
    for (; pos < text.size() && isDecimalDigit(text[pos]); ++pos) {
        const uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (pos == digitsStart) {
        value = 0;
        pos = 0;
    } else if (overflow) {
        throw std::invalid_argument(
            "Out of range: seed is limited to 64 bits and prime should be between 2^58 and 2^59");
    } else if (negative) {
        value = 0 - value;
    }
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos != text.size()) throw std::invalid_argument("seed and prime should be pure decimal strings or NULL");
    return value;
}

Rcpp::List resultToList(IdentificationResult result) {
    const std::size_t n = result.entries.size();
    Rcpp::List identification(n);
    for (std::size_t k = 0; k < n; ++k) {
        const EdgeIdentification& entry = result.entries[k];
        if (!entry.has_value()) {
            identification[k] = Rcpp::List::create(Rcpp::Named("identifiability") = 0);
        } else if (const Fraction* f = std::get_if<Fraction>(&*entry)) {
            identification[k] = Rcpp::List::create(
                Rcpp::Named("identifiability") = 1, Rcpp::Named("type") = "fraction",
                Rcpp::Named("numerator") = sigmaList(*f->getP()), Rcpp::Named("denominator") = sigmaList(*f->getQ()));
        } else if (const Cycle* c = std::get_if<Cycle>(&*entry)) {
            identification[k] = cycleList(*c);
        } else {
            const Path& path = std::get<Path>(*entry);
            identification[k] = Rcpp::List::create(Rcpp::Named("identifiability") = pathIdentifiability(result, path),
                                                   Rcpp::Named("type") = "path",
                                                   Rcpp::Named("nodes") = oneBased(k, path.getNodes()));
        }
    }
    return Rcpp::List::create(Rcpp::Named("identification") = identification,
                              Rcpp::Named("seed") = std::to_string(result.seed),
                              Rcpp::Named("prime") = std::to_string(result.prime));
}

bool gmpIsPrime(int64_t candidate) {
    Rcpp::Function requireNamespace("requireNamespace");
    const bool available = Rcpp::as<bool>(requireNamespace("gmp", Rcpp::Named("quietly") = true));
    if (!available) throw std::logic_error("The package gmp should be installed if no prime is given");
    const Rcpp::Environment gmp = Rcpp::Environment::namespace_env("gmp");
    const Rcpp::Function asBigz = gmp["as.bigz"];
    const Rcpp::Function isprime = gmp["isprime"];
    // The candidate travels as decimal text: an R double would lose bits.
    const Rcpp::CharacterVector digits = Rcpp::CharacterVector::create(std::to_string(candidate));
    const Rcpp::IntegerVector answer(isprime(asBigz(digits)));
    return answer.size() > 0 && answer[0] != NA_INTEGER && answer[0] > 0;
}

}  // namespace velmora

// The routine behind "_velmora_velmora_identify_bridge". Validates and
// converts the four R arguments in the order directed, bidirected, seed,
// prime (the first failure ends the call), identifies, and returns the list.
// Exceptions reach R through Rcpp's export wrapper as R conditions whose
// first class is the exception's type.
// [[Rcpp::export]]
SEXP velmora_identify_bridge(SEXP bidirected, SEXP directed, SEXP seed, SEXP prime) {
    const std::vector<uint64_t> parents = velmora::readParents(directed);
    const uint64_t n = parents.size() + 1;
    const std::vector<velmora::NodePair> pairs = velmora::readBidirected(bidirected, n);
    const std::optional<uint64_t> runSeed = velmora::parseDecimalArgument(seed);
    const std::optional<uint64_t> primeBits = velmora::parseDecimalArgument(prime);
    // The prime's 64 bits go on unchanged; 2^63 and above arrive negative and
    // fail the range test of identify.
    std::optional<int64_t> runPrime;
    if (primeBits) runPrime = static_cast<int64_t>(*primeBits);
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    try {
        velmora::IdentificationResult result =
            velmora::identify(pairs, parents, runSeed, runPrime, &velmora::gmpIsPrime, nullptr, settings);
        return velmora::resultToList(std::move(result));
    } catch (const velmora::OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        // Whatever the run held is released by now; say what failed.
        throw velmora::OutOfMemory("Out of memory while identifying a model of n = " + std::to_string(n) +
                                   " nodes: an allocation failed (std::bad_alloc). Free memory, or lower "
                                   "options(velmora.max_memory = ) so that such models are refused at once");
    }
}

// The memory that a run may use as the core measures it, for the checks the
// R layer makes before it builds a large model: c(limit, floor) in bytes,
// the limit being options(velmora.max_memory) when set, else the memory the
// machine has available, Inf when neither is known; needs below the floor
// are never refused.
// [[Rcpp::export]]
Rcpp::NumericVector velmora_memory_bridge() {
    const velmora::RunSettings settings = velmora::runSettingsFromOptions();
    const std::optional<uint64_t> limit = velmora::memoryLimitOf(settings);
    return Rcpp::NumericVector::create(limit ? static_cast<double>(*limit) : R_PosInf,
                                       static_cast<double>(settings.memoryFloor));
}
