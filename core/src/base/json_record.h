// Reading fixed records from the strict JSON tree: a record is an object whose
// known keys are read into fields (unknown keys skipped, a key given twice
// refused), or the array of its values in field order. A missing required
// field fails the record; an optional one keeps the value it had.
#pragma once

#include "base/result.h"
#include "base/strict_json.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane::record_fields {

using FieldReader = std::function<Result<void>(const JsonNode&)>;

// One entry of a record's table. Its position is also its index in the array form, so reordering
// the table changes how arrays are read. `key` only views its text, which must outlive the entry.
struct Field {
    std::string_view key;
    FieldReader read;
    // A missing key fails the record; otherwise the field keeps its default.
    bool required = true;
};

// An array shorter than the fields is taken only when no field is required.
inline Result<void> read_fields(const JsonNode& node, std::span<Field> fields)
{
    bool any_required = false;
    for (const Field& field : fields)
        any_required = any_required || field.required;

    if (node.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (size_t i = 0; i < node.keys.size(); ++i) {
            // Leaves j at the index of the matching field, or at fields.size() for an unknown key,
            // which is then skipped without reading its value.
            size_t j = 0;
            while (j < fields.size() && fields[j].key != node.keys[i])
                ++j;
            if (j == fields.size())
                continue;
            if (seen[j])
                return Error(fmt::format("duplicate field `{}`", fields[j].key));
            seen[j] = true;
            // Stops at the first failure, with the fields read before it already overwritten. The
            // target is therefore usable only after success, which is what finish() enforces.
            if (auto read = fields[j].read(node.children[i]); !read)
                return read;
        }
        // Runs after the whole object is read, because keys may come in any order.
        for (size_t j = 0; j < fields.size(); ++j) {
            if (!seen[j] && fields[j].required)
                return Error(fmt::format("missing field `{}`", fields[j].key));
        }
        return Result<void>();
    }
    if (node.is_array()) {
        if (node.children.size() > fields.size())
            return Error("too many values for the record");
        // One required field makes the full length compulsory, even if the values left out belong
        // to optional fields. With three fields of which one is required, two values fail; with
        // none required, two values fill the first two and the third keeps its default.
        if (any_required && node.children.size() < fields.size())
            return Error("too few values for the record");
        for (size_t i = 0; i < node.children.size(); ++i) {
            if (auto read = fields[i].read(node.children[i]); !read)
                return read;
        }
        return Result<void>();
    }
    return Error("expected a record");
}

// This reader and those below capture `out` by reference, so the target must outlive the table of
// fields.
inline FieldReader text(std::string& out)
{
    return [&out](const JsonNode& node) -> Result<void> {
        if (!node.is_string())
            return Error("expected a string");
        out = node.text;
        return Result<void>();
    };
}

inline FieldReader boolean(bool& out)
{
    return [&out](const JsonNode& node) -> Result<void> {
        if (node.kind != JsonNode::Kind::Bool)
            return Error("expected true or false");
        out = node.boolean;
        return Result<void>();
    };
}

inline FieldReader u64(uint64_t& out)
{
    return [&out](const JsonNode& node) -> Result<void> {
        if (node.kind != JsonNode::Kind::Unsigned)
            return Error("expected an unsigned integer");
        out = node.unsigned_integer;
        return Result<void>();
    };
}

inline FieldReader u32(uint32_t& out)
{
    return [&out](const JsonNode& node) -> Result<void> {
        // The range is tested before the cast, which would otherwise wrap 4294967296 to 0.
        if (node.kind != JsonNode::Kind::Unsigned || node.unsigned_integer > UINT32_MAX)
            return Error("expected an unsigned 32-bit integer");
        out = static_cast<uint32_t>(node.unsigned_integer);
        return Result<void>();
    };
}

// A signed 32-bit integer, or null for none.
inline FieldReader optional_i32(std::optional<int32_t>& out)
{
    return [&out](const JsonNode& node) -> Result<void> {
        if (node.is_null()) {
            out.reset();
            return Result<void>();
        }
        // Numbers of either integer kind are accepted, each tested in its own type. The limit is
        // widened to 64 bits, so 2147483648 is refused here rather than becoming negative in the
        // cast.
        if (node.kind == JsonNode::Kind::Unsigned && node.unsigned_integer <= uint64_t(INT32_MAX)) {
            out = static_cast<int32_t>(node.unsigned_integer);
            return Result<void>();
        }
        // Both ends are tested: -2147483648 passes, -2147483649 falls through to the error.
        if (node.kind == JsonNode::Kind::Integer && node.integer >= INT32_MIN && node.integer <= INT32_MAX) {
            out = static_cast<int32_t>(node.integer);
            return Result<void>();
        }
        return Error("expected a signed 32-bit integer or null");
    };
}

// Reads a nested record through its own reader. `out` is assigned only once that reader succeeds,
// so a failure leaves it as it was.
template <class T>
FieldReader record(T& out, Result<T> (*reader)(const JsonNode&))
{
    return [&out, reader](const JsonNode& node) -> Result<void> {
        auto read = reader(node);
        if (!read)
            return std::move(read).error();
        out = std::move(*read);
        return Result<void>();
    };
}

template <class T>
FieldReader optional_record(std::optional<T>& out, Result<T> (*reader)(const JsonNode&))
{
    return [&out, reader](const JsonNode& node) -> Result<void> {
        // An explicit null clears the value. A missing key never reaches this reader, so there the
        // earlier value stays.
        if (node.is_null()) {
            out.reset();
            return Result<void>();
        }
        auto read = reader(node);
        if (!read)
            return std::move(read).error();
        out = std::move(*read);
        return Result<void>();
    };
}

template <class T>
FieldReader list(std::vector<T>& out, Result<T> (*reader)(const JsonNode&))
{
    return [&out, reader](const JsonNode& node) -> Result<void> {
        if (!node.is_array())
            return Error("expected a list");
        // The old items go before the first element is read, so a list replaces rather than
        // extends. If the third element fails, `out` is left holding the first two.
        out.clear();
        out.reserve(node.children.size());
        for (const JsonNode& element : node.children) {
            auto read = reader(element);
            if (!read)
                return std::move(read).error();
            out.push_back(std::move(*read));
        }
        return Result<void>();
    };
}

// The record once its fields are read; `value` is taken only afterwards.
template <class T>
Result<T> finish(Result<void> read, T& value)
{
    // `value` comes by reference and is moved only here, so a caller may pass the read_fields()
    // call and its target in one argument list, whichever is evaluated first.
    if (!read)
        return std::move(read).error();
    return std::move(value);
}

}  // namespace brelvane::record_fields
