// A small JSON reader for the test fixtures: objects, arrays, strings,
// integers, null and booleans. Numbers with a fraction or an exponent are
// rejected (the fixtures carry large values as decimal strings). Errors throw
// std::runtime_error with the offset where reading stopped.
#ifndef VELMORA_TEST_JSON_H
#define VELMORA_TEST_JSON_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testjson {

// Reads JSON text into a tree of Value nodes and hands out their contents through accessors that
// check the kind. parse wraps the text in a Parser, whose parseValue picks a branch from the next
// character and recurses for array elements and object members, while a single offset moves
// forward through the text. The kind tag tells which field of a Value is meaningful; the others
// keep their defaults. Messages raised by the Parser's fail carry the offset, those of the
// accessors do not.
struct Value {
    enum class Kind { kNull, kBool, kInteger, kString, kArray, kObject };

    Kind kind = Kind::kNull;
    bool boolean = false;
    int64_t integer = 0;
    std::string text;
    std::vector<Value> items;                            // array elements
    // A vector keeps duplicates as well: {"a":1,"a":2} stores two entries.
    std::vector<std::pair<std::string, Value>> members;  // object members, in file order

    bool isNull() const { return kind == Kind::kNull; }
    bool has(const std::string& key) const { return find(key) != nullptr; }

    // Linear search that stops at the first match, so {"a":1,"a":2} gives 1. There is no kind
    // check: a parsed value that is not an object has no members and yields nullptr. The pointer
    // refers into members and is valid only while that vector stays unchanged.
    const Value* find(const std::string& key) const {
        for (const auto& m : members) {
            if (m.first == key) return &m.second;
        }
        return nullptr;
    }
    const Value& operator[](const std::string& key) const {
        expect(Kind::kObject, "an object");
        if (const Value* v = find(key)) return *v;
        throw std::runtime_error("json: no member \"" + key + "\"");
    }
    const Value& operator[](std::size_t i) const {
        expect(Kind::kArray, "an array");
        if (i >= items.size()) throw std::runtime_error("json: index out of range");
        return items[i];
    }
    // Counts array elements only; calling it on an object throws instead of counting members.
    std::size_t size() const {
        expect(Kind::kArray, "an array");
        return items.size();
    }
    int64_t asInt() const {
        expect(Kind::kInteger, "an integer");
        return integer;
    }
    const std::string& asString() const {
        expect(Kind::kString, "a string");
        return text;
    }
    bool asBool() const {
        expect(Kind::kBool, "a boolean");
        return boolean;
    }

private:
    void expect(Kind k, const char* what) const {
        if (kind != k) throw std::runtime_error(std::string("json: value is not ") + what);
    }
};

class Parser {
public:
    // Only a reference is kept, so the text must outlive the Parser.
    explicit Parser(const std::string& s) : s_(s) {}

    Value parseDocument() {
        Value v = parseValue();
        skipSpace();
        // For "1 2" the value ends at offset 1, the space is skipped, and this fails at offset 2.
        if (pos_ != s_.size()) fail("trailing characters");
        return v;
    }

private:
    // Being noreturn lets parseValue end in a call to fail without a return value.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("json: " + what + " at offset " + std::to_string(pos_));
    }
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Moves pos_ past white space before looking, so it suits only the gaps between tokens; string
    // and number bodies read s_[pos_] directly.
    char peek() {
        skipSpace();
        if (pos_ >= s_.size()) fail("unexpected end");
        return s_[pos_];
    }
    void consume(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++pos_;
    }
    // Advances while matching, so a failure reports the first differing character: "nulx" fails at
    // offset 3. What follows the word is left to the caller.
    void literal(const char* word) {
        for (const char* w = word; *w; ++w, ++pos_) {
            if (pos_ >= s_.size() || s_[pos_] != *w) fail(std::string("expected ") + word);
        }
    }

    Value parseValue() {
        Value v;
        const char c = peek();
        if (c == '{') {
            v.kind = Value::Kind::kObject;
            ++pos_;
            // The empty object is settled here because the loop demands a member on each pass,
            // which also makes {"a":1,} fail after its comma.
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            for (;;) {
                if (peek() != '"') fail("expected a member name");
                std::string key = parseString();
                consume(':');
                // std::move is only a cast here; the key is moved when the pair is constructed,
                // after parseValue has returned.
                v.members.emplace_back(std::move(key), parseValue());
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                consume('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Value::Kind::kArray;
            ++pos_;
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            for (;;) {
                v.items.push_back(parseValue());
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                consume(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Value::Kind::kString;
            v.text = parseString();
            return v;
        }
        if (c == 'n') {
            literal("null");
            return v;
        }
        if (c == 't' || c == 'f') {
            v.kind = Value::Kind::kBool;
            v.boolean = c == 't';
            // The first letter only chose the candidate and is not consumed yet, so the whole word
            // is checked from there.
            literal(v.boolean ? "true" : "false");
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = Value::Kind::kInteger;
            v.integer = parseInteger();
            return v;
        }
        fail("unexpected character");
    }

    // A JSON string; escapes other than \uXXXX map to their one character,
    // \uXXXX below 0x80 to that byte (the fixtures need nothing beyond ASCII
    // escapes; raw UTF-8 passes through unchanged).
    std::string parseString() {
        consume('"');
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) fail("unterminated escape");
            c = s_[pos_++];
            switch (c) {
                case '"': case '\\': case '/': out += c; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) fail("short \\u escape");
                    const unsigned long code = std::stoul(s_.substr(pos_, 4), nullptr, 16);
                    if (code >= 0x80) fail("non-ASCII \\u escape");
                    out += static_cast<char>(code);
                    pos_ += 4;
                    break;
                }
                default: fail("bad escape");
            }
        }
        if (pos_ >= s_.size()) fail("unterminated string");
        ++pos_;
        return out;
    }

    // The caller must have seen a minus sign or digit at pos_, since the first read has no bounds
    // check.
    int64_t parseInteger() {
        const bool negative = s_[pos_] == '-';
        if (negative) ++pos_;
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') fail("expected a digit");
        // Accumulate the magnitude as unsigned so that INT64_MIN is readable.
        uint64_t magnitude = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(s_[pos_] - '0');
            // Tests before multiplying, because unsigned arithmetic would wrap silently. With
            // magnitude 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit
            // 6 lowers the quotient to 1844674407370955160 and fails.
            if (magnitude > (UINT64_MAX - digit) / 10) fail("integer overflow");
            magnitude = magnitude * 10 + digit;
            ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
            fail("only integers are supported");
        }
        // The negative range reaches one further: 9223372036854775808 is accepted only after a
        // minus sign.
        const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
        if (magnitude > limit) fail("integer overflow");
        // Negating while unsigned avoids signed overflow at 2^63; for 5 it wraps to 2^64 - 5,
        // which converts to -5.
        return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }

    const std::string& s_;
    std::size_t pos_ = 0;
};

// The temporary Parser lasts until the end of this expression, and the returned Value owns its
// strings, so text may go away afterwards.
inline Value parse(const std::string& text) { return Parser(text).parseDocument(); }

}  // namespace testjson

#endif  // VELMORA_TEST_JSON_H
