#include "base/json_util.h"

#include "base/files.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <vector>

namespace brelvane {

bool json_depth_within(std::string_view text, size_t limit)
{
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth >= limit)
                return false;
            break;
        case ']':
        case '}':
            // An unbalanced close makes the text invalid; the parser says so.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

namespace {

// The parser takes a NUL byte for the end of the input, so whatever follows
// one would pass unseen. JSON has no place for a raw NUL.
bool parsable(std::string_view text, size_t max_depth)
{
    return text.find('\0') == std::string_view::npos && json_depth_within(text, max_depth);
}

}  // namespace

namespace {

// Builds the value as the library's own parser does (a repeated key keeps its
// last value), but moves every string and key out of the lexer instead of
// copying it: a message may carry a string of tens of megabytes, and the
// copy would be a third one beside the text and the lexer's.
template <class Json>
class MovingValueBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    explicit MovingValueBuilder(Json& root) : m_root(root) {}

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return add(Json(value)); }
    bool string(string_t& value) { return add(Json(std::move(value))); }
    bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool key(string_t& name)
    {
        m_member = &(*m_open.back())[std::move(name)];
        return true;
    }
    bool end_object()
    {
        m_open.pop_back();
        return true;
    }
    bool end_array()
    {
        m_open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    Json* place(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *m_member = std::move(value);
        return m_member;
    }
    bool add(Json value)
    {
        place(std::move(value));
        return true;
    }
    bool open(typename Json::value_t type)
    {
        m_open.push_back(place(Json(type)));
        return true;
    }

    Json& m_root;
    // The arrays and objects being filled, innermost last.
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
};

template <class Json>
Json parse_outside(std::string_view text, size_t max_depth)
{
    Json value;
    if (!parsable(text, max_depth))
        return Json(Json::value_t::discarded);
    MovingValueBuilder<Json> builder(value);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true))
        return Json(Json::value_t::discarded);
    return value;
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text, size_t max_depth)
{
    return parse_outside<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_outside_ordered_json(std::string_view text, size_t max_depth)
{
    return parse_outside<nlohmann::ordered_json>(text, max_depth);
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path)
{
    auto bytes = read_file(path);
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    nlohmann::json value = parse_outside_json(*bytes);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

void write_json_string(std::string& out, std::string_view text)
{
    // A byte that is not UTF-8 would make the whole line unreadable.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = lossy_utf8(text);
        text = repaired;
    }
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    out += '"';
}

std::string& json_member_key(JsonObjectWriter& writer, std::string_view key)
{
    if (!std::exchange(writer.first, false))
        writer.out += ',';
    write_json_string(writer.out, key);
    writer.out += ':';
    return writer.out;
}

void write_u64_field(JsonObjectWriter& writer, std::string_view key, uint64_t value)
{
    json_member_key(writer, key) += std::to_string(value);
}

void write_bool_field(JsonObjectWriter& writer, std::string_view key, bool value)
{
    json_member_key(writer, key) += value ? "true" : "false";
}

void write_str_field(JsonObjectWriter& writer, std::string_view key, std::string_view value)
{
    write_json_string(json_member_key(writer, key), value);
}

void write_opt_bool_field(JsonObjectWriter& writer, std::string_view key, std::optional<bool> value)
{
    json_member_key(writer, key) += !value ? "null" : (*value ? "true" : "false");
}

}  // namespace brelvane
