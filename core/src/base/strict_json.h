// The strict reader of outside JSON, for documents and messages whose readers
// must see exactly what the text says: the members of an object stay in the
// order written with a repeated name kept (the reader of a record refuses it
// where the record forbids it), integers are told apart from numbers written
// with a fraction or an exponent, nothing may follow the value, the text must
// be UTF-8 without a byte order mark, and nesting is limited before anything
// recurses over the tree.
#pragma once

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

struct JsonNode {
    enum class Kind : uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    // A negative integer.
    int64_t integer = 0;
    // An integer from 0 to 2^64 - 1.
    uint64_t unsigned_integer = 0;
    // A number with a fraction or an exponent, or an integer past 64 bits.
    double number = 0;
    std::string text;
    // Object member names, parallel to `children`; repeated names kept.
    std::vector<std::string> keys;
    // Array elements or object member values.
    std::vector<JsonNode> children;

    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_null() const { return kind == Kind::Null; }
};

// Far deeper than any document or message of this program nests, far from
// the stack's end for the recursive walks over the tree.
inline constexpr size_t kStrictJsonDepth = 128;

// One JSON value and nothing after it but whitespace; a value nested
// `max_depth` or more levels deep (the outermost array or object is level 1)
// is refused. The failure says what is wrong, for a diagnostic; it never
// quotes the text.
Result<JsonNode> parse_strict_json(std::string_view text, size_t max_depth = kStrictJsonDepth);

// The generic form of a node; a repeated member name keeps the later value.
nlohmann::json strict_json_value(JsonNode&& node);

}  // namespace brelvane
