#include "settings/settings_files.h"

#include "base/files.h"
#include "base/json_util.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace brelvane {

namespace {

using nlohmann::json;

// Our own documents are at most four levels deep; kept values of other keys
// may nest further, but nothing legitimate comes near this. The limit keeps
// the recursive conversions and the writer far from the stack's end.
constexpr size_t kMaxDepth = 128;

// ---------------------------------------------------------------------------
// Reading
//
// nlohmann's DOM merges repeated member names silently, and the rules here
// depend on seeing them, so the text is read with the strict reader, which
// keeps every member in order, duplicates included.

using Node = JsonNode;

Result<Node> parse_tree(std::string_view text) { return parse_strict_json(text, kMaxDepth); }

// A kept value in its generic form. Within it a repeated member name keeps
// the later value, as the DOM reader would.
json to_json(Node&& node) { return strict_json_value(std::move(node)); }

Result<std::string> take_string(Node& node, std::string_view what)
{
    if (node.kind != Node::Kind::String)
        return Error(fmt::format("{} must be a string", what));
    return std::move(node.text);
}

Result<bool> take_bool(const Node& node, std::string_view what)
{
    if (node.kind != Node::Kind::Bool)
        return Error(fmt::format("{} must be true or false", what));
    return node.boolean;
}

Result<std::vector<std::string>> take_strings(Node& node, std::string_view what)
{
    if (node.kind != Node::Kind::Array)
        return Error(fmt::format("{} must be an array of strings", what));
    std::vector<std::string> out;
    out.reserve(node.children.size());
    for (Node& child : node.children) {
        if (child.kind != Node::Kind::String)
            return Error(fmt::format("{} must be an array of strings", what));
        out.push_back(std::move(child.text));
    }
    return out;
}

// A record of two members, given as an object (members in any order, others
// skipped, neither twice) or as the array of its values in member order;
// `take(member, value)` takes each value given. `what` names the record in
// messages. `required`: both members must be given, and an array must hold
// both; otherwise either may be left out, and an array may end early.
template <class Take>
Result<void> take_two_members(
    Node& node, std::string_view what, const std::array<std::string_view, 2>& names, bool required, Take take)
{
    if (node.kind == Node::Kind::Array) {
        if (required && node.children.size() != names.size())
            return Error(fmt::format("{} given as an array must have two elements", what));
        if (node.children.size() > names.size())
            return Error(fmt::format("{} given as an array has more than two elements", what));
        for (size_t i = 0; i < node.children.size(); ++i) {
            if (auto taken = take(i, node.children[i]); !taken)
                return taken;
        }
        return {};
    }
    if (node.kind != Node::Kind::Object)
        return Error(fmt::format("{} must be an object or an array", what));
    std::array<bool, 2> seen {};
    for (size_t i = 0; i < node.children.size(); ++i) {
        for (size_t member = 0; member < names.size(); ++member) {
            if (node.keys[i] != names[member])
                continue;
            if (std::exchange(seen[member], true))
                return Error(fmt::format("\"{}\" occurs twice in {}", names[member], what));
            if (auto taken = take(member, node.children[i]); !taken)
                return taken;
        }
    }
    for (size_t member = 0; required && member < names.size(); ++member) {
        if (!seen[member])
            return Error(fmt::format("{} lacks \"{}\"", what, names[member]));
    }
    return {};
}

Result<AgentAccounts> take_agent_accounts(Node& node)
{
    AgentAccounts out;
    auto take = [&out](size_t member, Node& value) -> Result<void> {
        if (member == 0) {
            auto active = take_string(value, "\"active\"");
            if (!active)
                return std::move(active).error();
            out.active = std::move(*active);
        } else {
            auto added = take_strings(value, "\"added\"");
            if (!added)
                return std::move(added).error();
            out.added = std::move(*added);
        }
        return {};
    };
    if (auto taken = take_two_members(node, "an accounts entry", { "active", "added" }, false, take); !taken)
        return std::move(taken).error();
    return out;
}

Result<std::map<std::string, AgentAccounts>> take_accounts(Node& node)
{
    if (node.kind != Node::Kind::Object)
        return Error("\"accounts\" must be an object");
    std::map<std::string, AgentAccounts> out;
    for (size_t i = 0; i < node.children.size(); ++i) {
        auto entry = take_agent_accounts(node.children[i]);
        if (!entry)
            return std::move(entry).error();
        out.insert_or_assign(std::move(node.keys[i]), std::move(*entry));
    }
    return out;
}

// The ten settings in the order they are written.
constexpr std::array<std::string_view, 10> kSettingNames = {
    "relayUrl",
    "tokenCipher",
    "tokenPlain",
    "onboarded",
    "autostart",
    "provider",
    "disabledModels",
    "defaultModel",
    "accounts",
    "switchAtLimit",
};

std::optional<size_t> setting_index(std::string_view name)
{
    for (size_t i = 0; i < kSettingNames.size(); ++i)
        if (kSettingNames[i] == name)
            return i;
    return std::nullopt;
}

Result<void> take_setting(SettingsData& data, size_t index, Node& node)
{
    const std::string what = fmt::format("\"{}\"", kSettingNames[index]);
    auto set_string = [&](std::string& field) -> Result<void> {
        auto value = take_string(node, what);
        if (!value)
            return std::move(value).error();
        field = std::move(*value);
        return {};
    };
    auto set_bool = [&](bool& field) -> Result<void> {
        auto value = take_bool(node, what);
        if (!value)
            return std::move(value).error();
        field = *value;
        return {};
    };
    switch (index) {
    case 0:
        return set_string(data.relay_url);
    case 1:
        return set_string(data.token_cipher);
    case 2:
        return set_string(data.token_plain);
    case 3:
        return set_bool(data.onboarded);
    case 4:
        return set_bool(data.autostart);
    case 5:
        return set_string(data.provider);
    case 6: {
        auto value = take_strings(node, what);
        if (!value)
            return std::move(value).error();
        data.disabled_models = std::move(*value);
        return {};
    }
    case 7:
        return set_string(data.default_model);
    case 8: {
        auto value = take_accounts(node);
        if (!value)
            return std::move(value).error();
        data.accounts = std::move(*value);
        return {};
    }
    case 9:
        return set_bool(data.switch_at_limit);
    }
    return {};
}

// A whole number that fits in 64 bits, as the number was written: "5.0" and
// "5e0" are not whole numbers here. "-0" is zero.
std::optional<uint64_t> take_used_at(const Node& node)
{
    if (node.kind == Node::Kind::Unsigned)
        return node.unsigned_integer;
    if (node.kind == Node::Kind::Integer && node.integer == 0)
        return 0;
    return std::nullopt;
}

Result<SessionEntry> take_session(Node& node)
{
    SessionEntry out;
    auto take = [&out](size_t member, Node& value) -> Result<void> {
        if (member == 0) {
            auto id = take_string(value, "\"sessionId\"");
            if (!id)
                return std::move(id).error();
            out.session_id = std::move(*id);
        } else {
            auto used_at = take_used_at(value);
            if (!used_at)
                return Error("\"usedAt\" must be a non-negative whole number below 2^64");
            out.used_at = *used_at;
        }
        return {};
    };
    if (auto taken = take_two_members(node, "a session", { "sessionId", "usedAt" }, true, take); !taken)
        return std::move(taken).error();
    return out;
}

// ---------------------------------------------------------------------------
// Writing

void write_string(std::string& out, std::string_view raw) { write_json_string(out, raw); }

void write_indent(std::string& out, size_t level)
{
    out.push_back('\n');
    out.append(2 * level, ' ');
}

// Writes a container whose items are produced by `each(emit)`: `emit` starts
// the next item's line and gives the level its value is written at.
class ContainerWriter {
public:
    ContainerWriter(std::string& out, size_t level, char open, char close)
        : m_out(out), m_level(level), m_close(close)
    {
        m_out.push_back(open);
    }
    ~ContainerWriter()
    {
        if (m_count > 0)
            write_indent(m_out, m_level);
        m_out.push_back(m_close);
    }
    ContainerWriter(const ContainerWriter&) = delete;
    ContainerWriter& operator=(const ContainerWriter&) = delete;

    void element()
    {
        if (m_count++ > 0)
            m_out.push_back(',');
        write_indent(m_out, m_level + 1);
    }
    void member(std::string_view key)
    {
        element();
        write_string(m_out, key);
        m_out += ": ";
    }
    size_t inner() const { return m_level + 1; }

private:
    std::string& m_out;
    size_t m_level;
    char m_close;
    size_t m_count = 0;
};

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_strings(std::string& out, size_t level, const std::vector<std::string>& values)
{
    ContainerWriter array(out, level, '[', ']');
    for (const std::string& value : values) {
        array.element();
        write_string(out, value);
    }
}

void write_double(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // fmt gives the shortest text that reads back as the same double; a
    // whole number keeps a ".0" so it reads back as a float, not an integer.
    const size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", value);
    if (out.find_first_of(".e", start) == std::string::npos)
        out += ".0";
}

void write_json(std::string& out, size_t level, const json& value)
{
    switch (value.type()) {
    case json::value_t::boolean:
        write_bool(out, value.get<bool>());
        return;
    case json::value_t::number_integer:
        fmt::format_to(std::back_inserter(out), "{}", value.get<json::number_integer_t>());
        return;
    case json::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out), "{}", value.get<json::number_unsigned_t>());
        return;
    case json::value_t::number_float:
        write_double(out, value.get<json::number_float_t>());
        return;
    case json::value_t::string:
        write_string(out, value.get_ref<const json::string_t&>());
        return;
    case json::value_t::array: {
        ContainerWriter array(out, level, '[', ']');
        for (const json& element : value) {
            array.element();
            write_json(out, array.inner(), element);
        }
        return;
    }
    case json::value_t::object: {
        // The object's map already orders members by key bytes.
        ContainerWriter object(out, level, '{', '}');
        for (const auto& [key, member] : value.items()) {
            object.member(key);
            write_json(out, object.inner(), member);
        }
        return;
    }
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
        out += "null";
        return;
    }
    out += "null";
}

// ---------------------------------------------------------------------------
// Files

// Writes every byte, forces mode 0600 (the umask may have taken bits away, or
// the file existed with a wider mode), flushes to disk when `durable_for`
// names the file the bytes are for, and closes. Gives the errno value of the
// first failure, 0 on success.
int fill_private(Fd& fd, std::string_view bytes, const std::filesystem::path* durable_for)
{
    if (::fchmod(fd.get(), 0600) != 0)
        return errno;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        written += static_cast<size_t>(n);
    }
    if (durable_for) {
        if (const int error = sync_file(fd.get(), *durable_for))
            return error;
    }
    if (::close(fd.release()) != 0)
        return errno;
    return 0;
}

// Creates `dir` and its missing ancestors with mode 0700; existing folders
// are left as they are.
Result<void> create_private_dirs(const std::filesystem::path& dir)
{
    if (dir.empty())
        return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Result<void> {} : Result<void> {Error(os_error_text(ENOTDIR))};
    if (errno != ENOENT)
        return Error(os_error_text(errno));
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        auto made = create_private_dirs(parent);
        if (!made)
            return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0)
        return errno == EEXIST ? Result<void> {} : Result<void> {Error(os_error_text(errno))};
    // A restrictive umask must not leave a folder we cannot write into.
    if (::chmod(dir.c_str(), 0700) != 0)
        return Error(os_error_text(errno));
    return {};
}

struct ReadOutcome {
    FileStatus status = FileStatus::Missing;
    std::string bytes;
    std::string problem;
};

ReadOutcome read_whole_file(const std::filesystem::path& path)
{
    ReadOutcome out;
    auto read = read_file(path);
    if (!read) {
        out.status = read.error().missing() ? FileStatus::Missing : FileStatus::Unreadable;
        out.problem = read.error().message;
        return out;
    }
    out.status = FileStatus::Loaded;
    out.bytes = std::move(*read);
    return out;
}

}  // namespace

Result<SettingsData> parse_settings(std::string_view text)
{
    auto tree = parse_tree(text);
    if (!tree)
        return std::move(tree).error();
    Node& root = *tree;
    if (root.kind != Node::Kind::Object)
        return Error("the document is not an object");

    SettingsData data;
    std::array<bool, kSettingNames.size()> seen {};
    for (size_t i = 0; i < root.children.size(); ++i) {
        std::string& name = root.keys[i];
        if (const auto index = setting_index(name)) {
            if (std::exchange(seen[*index], true))
                return Error(fmt::format("\"{}\" occurs twice", kSettingNames[*index]));
            auto taken = take_setting(data, *index, root.children[i]);
            if (!taken)
                return std::move(taken).error();
        } else {
            data.other_keys.insert_or_assign(std::move(name), to_json(std::move(root.children[i])));
        }
    }
    return data;
}

Result<SessionMap> parse_sessions(std::string_view text)
{
    auto tree = parse_tree(text);
    if (!tree)
        return std::move(tree).error();
    Node& root = *tree;
    if (root.kind != Node::Kind::Object)
        return Error("the document is not an object");

    SessionMap sessions;
    sessions.reserve(root.children.size());
    for (size_t i = 0; i < root.children.size(); ++i) {
        auto entry = take_session(root.children[i]);
        if (!entry)
            return std::move(entry).error();
        sessions.insert_or_assign(std::move(root.keys[i]), std::move(*entry));
    }
    return sessions;
}

std::string serialize_settings(const SettingsData& data)
{
    std::string out;
    {
        ContainerWriter top(out, 0, '{', '}');
        auto text = [&](size_t index, const std::string& value) {
            top.member(kSettingNames[index]);
            write_string(out, value);
        };
        auto flag = [&](size_t index, bool value) {
            top.member(kSettingNames[index]);
            write_bool(out, value);
        };
        text(0, data.relay_url);
        text(1, data.token_cipher);
        text(2, data.token_plain);
        flag(3, data.onboarded);
        flag(4, data.autostart);
        text(5, data.provider);
        top.member(kSettingNames[6]);
        write_strings(out, top.inner(), data.disabled_models);
        text(7, data.default_model);
        top.member(kSettingNames[8]);
        {
            ContainerWriter accounts(out, top.inner(), '{', '}');
            for (const auto& [agent, entry] : data.accounts) {
                accounts.member(agent);
                ContainerWriter fields(out, accounts.inner(), '{', '}');
                fields.member("active");
                write_string(out, entry.active);
                fields.member("added");
                write_strings(out, fields.inner(), entry.added);
            }
        }
        flag(9, data.switch_at_limit);
        for (const auto& [key, value] : data.other_keys) {
            // A kept key can only carry a defined name when set by hand; writing
            // it would make the file refused as a whole, so the setting wins.
            if (setting_index(key))
                continue;
            top.member(key);
            write_json(out, top.inner(), value);
        }
    }
    return out;
}

std::string serialize_sessions(const SessionMap& sessions)
{
    std::vector<const SessionMap::value_type*> ordered;
    ordered.reserve(sessions.size());
    for (const auto& entry : sessions)
        ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    std::string out;
    {
        ContainerWriter top(out, 0, '{', '}');
        for (const auto* entry : ordered) {
            top.member(entry->first);
            ContainerWriter fields(out, top.inner(), '{', '}');
            fields.member("sessionId");
            write_string(out, entry->second.session_id);
            fields.member("usedAt");
            fmt::format_to(std::back_inserter(out), "{}", entry->second.used_at);
        }
    }
    return out;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return Error(os_error_text(errno));
    if (const int error = fill_private(fd, bytes, nullptr))
        return Error(os_error_text(error));
    return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& target, pid_t pid)
{
    std::filesystem::path temp = target;
    temp.replace_extension(fmt::format("{}.tmp", pid));
    return temp;
}

std::vector<std::string> remove_stale_temporaries(
    const std::filesystem::path& dir, const std::vector<std::string_view>& stems)
{
    // "<digits>" of a pid that fits pid_t, else none.
    auto pid_in = [](std::string_view digits) -> std::optional<pid_t> {
        if (digits.empty() || digits.size() > 10 || digits[0] == '0')
            return std::nullopt;
        int64_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > std::numeric_limits<pid_t>::max())
            return std::nullopt;
        return static_cast<pid_t>(value);
    };
    std::vector<std::string> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".tmp"))
            continue;
        for (std::string_view stem : stems) {
            if (name.size() <= stem.size() + 5 || !name.starts_with(stem) || name[stem.size()] != '.')
                continue;
            const auto pid = pid_in(std::string_view(name).substr(stem.size() + 1, name.size() - stem.size() - 5));
            if (!pid)
                continue;
            // EPERM: it runs under another user. A pid taken over since by an
            // unrelated process keeps its file too; nothing is lost by that.
            const bool running = *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH;
            if (!running && ::unlink(it->path().c_str()) == 0)
                removed.push_back(name);
            break;
        }
    }
    return removed;
}

Result<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes)
{
    if (target.has_parent_path()) {
        auto made = create_private_dirs(target.parent_path());
        if (!made)
            return made;
    }

    // Whatever already sits at the temporary name is left over from a write
    // that failed, or was put there by someone else: remove it rather than
    // write into it, so that neither a symbolic nor a hard link there can
    // carry the bytes (which may include the agent token) elsewhere.
    const std::filesystem::path temp = temporary_path(target, ::getpid());
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return Error(os_error_text(errno));
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return Error(os_error_text(errno));

    // From here on the temporary file is ours; a failure removes it.
    auto fail = [&](int error) -> Result<void> {
        fd.reset();
        ::unlink(temp.c_str());
        return Error(os_error_text(error));
    };
    if (const int error = fill_private(fd, bytes, &target))
        return fail(error);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(errno);
    // The rename is durable only once the folder that holds it is on disk.
    if (const int error = sync_dir(target.parent_path()))
        return Error(os_error_text(error));
    return {};
}

Result<void> save_settings(const std::filesystem::path& path, const SettingsData& data)
{
    return write_private_atomic(path, serialize_settings(data));
}

Result<void> save_sessions(const std::filesystem::path& path, const SessionMap& sessions)
{
    return write_private_atomic(path, serialize_sessions(sessions));
}

namespace {

// One of our documents read whole and parsed by `parse` into `File::*value`.
template <class File, class Value, class Parse>
File load_document(const std::filesystem::path& path, Value File::*value, Parse parse)
{
    File out;
    ReadOutcome read = read_whole_file(path);
    out.status = read.status;
    out.problem = std::move(read.problem);
    if (read.status != FileStatus::Loaded)
        return out;
    auto parsed = parse(read.bytes);
    if (!parsed) {
        out.status = FileStatus::Refused;
        out.problem = std::move(parsed).error().message;
        return out;
    }
    out.*value = std::move(*parsed);
    return out;
}

}  // namespace

SettingsFile load_settings_file(const std::filesystem::path& path)
{
    return load_document(path, &SettingsFile::data, parse_settings);
}

SessionsFile load_sessions_file(const std::filesystem::path& path)
{
    return load_document(path, &SessionsFile::sessions, parse_sessions);
}

Result<std::filesystem::path> preserve_refused_file(
    const std::filesystem::path& path, std::string_view reason, std::string_view context)
{
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::filesystem::path copy = path;
    copy += fmt::format(".invalid-{}", now.count());

    ReadOutcome read = read_whole_file(path);
    Result<void> written = read.status == FileStatus::Loaded ? write_private_atomic(copy, read.bytes)
                                                             : Result<void> {Error(read.problem)};
    if (!written) {
        log_line(context,
            fmt::format("{} was not accepted ({}) and no copy of it could be kept: {}", path.string(), reason,
                written.error().message));
        return std::move(written).error();
    }
    log_line(context, fmt::format("{} was not accepted ({}); it was copied to {}", path.string(), reason,
                             copy.string()));
    return copy;
}

}  // namespace brelvane
