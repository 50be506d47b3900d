#include "base/json_util.h"

#include "base/files.h"
#include "base/utf8.h"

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

}  // namespace brelvane
