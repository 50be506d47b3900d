#include "base/strict_json.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <utility>

namespace brelvane {

namespace {

using nlohmann::json;

class TreeBuilder {
public:
    explicit TreeBuilder(size_t max_depth) : m_max_depth(max_depth) {}

    bool null() { return place(JsonNode {}); }

    bool boolean(bool value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::Bool;
        node.boolean = value;
        return place(std::move(node));
    }

    bool number_integer(json::number_integer_t value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::Integer;
        node.integer = value;
        return place(std::move(node));
    }

    bool number_unsigned(json::number_unsigned_t value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::Unsigned;
        node.unsigned_integer = value;
        return place(std::move(node));
    }

    // Called for every number written with a fraction or an exponent, and for
    // integers too large for 64 bits.
    bool number_float(json::number_float_t value, const json::string_t&)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::Float;
        node.number = value;
        return place(std::move(node));
    }

    bool string(json::string_t& value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::String;
        node.text = std::move(value);
        return place(std::move(node));
    }

    bool binary(json::binary_t&) { return false; }

    bool start_object(size_t) { return open(JsonNode::Kind::Object); }
    bool start_array(size_t) { return open(JsonNode::Kind::Array); }

    bool key(json::string_t& name)
    {
        m_stack.back()->keys.push_back(std::move(name));
        return true;
    }

    bool end_object()
    {
        m_stack.pop_back();
        return true;
    }
    bool end_array()
    {
        m_stack.pop_back();
        return true;
    }

    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&)
    {
        m_error = fmt::format("not valid JSON (at byte {})", position);
        return false;
    }

    JsonNode& root() { return m_root; }
    const std::string& error() const { return m_error; }

private:
    bool open(JsonNode::Kind kind)
    {
        if (m_stack.size() + 1 >= m_max_depth) {
            m_error = fmt::format("nested {} or more levels deep", m_max_depth);
            return false;
        }
        JsonNode node;
        node.kind = kind;
        place(std::move(node));
        m_stack.push_back(m_stack.empty() ? &m_root : &m_stack.back()->children.back());
        return true;
    }

    // Only the innermost open container grows, so the pointers to its
    // ancestors on the stack stay valid.
    bool place(JsonNode node)
    {
        if (m_stack.empty())
            m_root = std::move(node);
        else
            m_stack.back()->children.push_back(std::move(node));
        return true;
    }

    const size_t m_max_depth;
    JsonNode m_root;
    std::vector<JsonNode*> m_stack;
    std::string m_error;
};

}  // namespace

Result<JsonNode> parse_strict_json(std::string_view text, size_t max_depth)
{
    // The parser would skip a byte order mark, but only JSON whitespace may
    // surround the value. Checking the encoding up front makes the outcome
    // independent of how the parser treats bytes outside strings.
    if (text.starts_with("\xEF\xBB\xBF"))
        return Error("the text starts with a byte order mark");
    if (!is_valid_utf8(text))
        return Error("the text is not valid UTF-8");
    // The parser takes a NUL byte for the end of the input, so whatever
    // follows one would pass unseen. JSON has no place for a raw NUL.
    if (text.find('\0') != std::string_view::npos)
        return Error("the text holds a NUL byte");
    TreeBuilder builder(max_depth);
    // Strict: anything but whitespace after the value is a parse error.
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true))
        return Error(builder.error().empty() ? std::string("not valid JSON") : builder.error());
    return std::move(builder.root());
}

json strict_json_value(JsonNode&& node)
{
    switch (node.kind) {
    case JsonNode::Kind::Null:
        return nullptr;
    case JsonNode::Kind::Bool:
        return node.boolean;
    case JsonNode::Kind::Integer:
        return node.integer;
    case JsonNode::Kind::Unsigned:
        return node.unsigned_integer;
    case JsonNode::Kind::Float:
        return node.number;
    case JsonNode::Kind::String:
        return std::move(node.text);
    case JsonNode::Kind::Array: {
        json out = json::array();
        for (JsonNode& child : node.children)
            out.push_back(strict_json_value(std::move(child)));
        return out;
    }
    case JsonNode::Kind::Object: {
        json out = json::object();
        for (size_t i = 0; i < node.children.size(); ++i)
            out[node.keys[i]] = strict_json_value(std::move(node.children[i]));
        return out;
    }
    }
    return nullptr;
}

}  // namespace brelvane
