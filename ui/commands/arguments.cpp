/*
 * Reads typed members out of a Call's JSON arguments, each reader returning either the value or a
 * rejection text built by invalid_args. Every reader goes through member, which checks in turn for
 * a byte payload, a non-object argument set and a missing key, so those three failures read alike
 * for every type. The type check that follows names what was found through found_text, for example
 * "invalid type: string \"5\", expected u64".
 */
#include "commands/arguments.hpp"

namespace ui::commands {

std::string invalid_args(const std::string& key, const std::string& command, const std::string& why) {
    return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

namespace {

// The pointer returned points into call.args, so it is valid only while the Call lives. The
// byte-payload check comes first, so a byte call is reported as such even when the key would also
// be missing.
tl::expected<const Json*, std::string> member(const Call& call, const std::string& key) {
    if (call.bytes_payload)
        return tl::unexpected(invalid_args(
            key, call.name,
            "command " + call.name + " expected a value for key " + key + " but the IPC call used a bytes payload"));
    if (!call.args.is_object())
        return tl::unexpected(invalid_args(key, call.name, "invalid type: expected an object of arguments"));
    auto it = call.args.find(key);
    if (it == call.args.end())
        return tl::unexpected(invalid_args(key, call.name, "command " + call.name + " missing required key " + key));
    return &*it;
}

// The reader's name for what it found instead of the expected type.
std::string found_text(const Json& j) {
    // The replace handler makes dump substitute invalid UTF-8 instead of throwing, so a bad string
    // still yields a message. dump puts quotes around strings, which is why the string case has no
    // backticks.
    const auto shown = [&] { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean `" + shown() + "`";
        case Json::value_t::string:
            return "string " + shown();
        case Json::value_t::number_float:
            return "floating point `" + shown() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + shown() + "`";
        case Json::value_t::array:
            return "sequence";
        // Objects and any remaining JSON type fall here.
        default:
            return "map";
    }
}

}  // namespace

tl::expected<std::string, std::string> string_arg(const Call& call, const std::string& key) {
    auto m = member(call, key);
    if (!m) return tl::unexpected(m.error());
    if (!(*m)->is_string())
        return tl::unexpected(invalid_args(key, call.name, "invalid type: " + found_text(**m) + ", expected a string"));
    return (*m)->get<std::string>();
}

tl::expected<std::vector<std::string>, std::string> string_list_arg(const Call& call, const std::string& key) {
    auto m = member(call, key);
    if (!m) return tl::unexpected(m.error());
    const Json& v = **m;
    // A non-array and the first non-string element both reject the whole list, and the text names
    // the offending element: ["/tmp/x", 3] gives "invalid type: integer `3`, expected a sequence
    // of strings".
    const auto refused = [&](const Json& found) {
        return tl::unexpected(
            invalid_args(key, call.name, "invalid type: " + found_text(found) + ", expected a sequence of strings"));
    };
    if (!v.is_array()) return refused(v);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return refused(item);
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool has_arg(const Call& call, const std::string& key) {
    // The same three conditions as member, without an error: a false here lets a caller try
    // another key without answering the call.
    return !call.bytes_payload && call.args.is_object() && call.args.contains(key);
}

tl::expected<std::uint64_t, std::string> u64_arg(const Call& call, const std::string& key) {
    auto m = member(call, key);
    if (!m) return tl::unexpected(m.error());
    const Json& v = **m;
    // A value built from a C++ int, as in {"id", 7}, is stored signed, so the non-negative signed
    // case is accepted too. -1 then gets "invalid value", while 1.5 or a string gets "invalid
    // type".
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (v.is_number_integer())
        return tl::unexpected(invalid_args(key, call.name, "invalid value: " + found_text(v) + ", expected u64"));
    return tl::unexpected(invalid_args(key, call.name, "invalid type: " + found_text(v) + ", expected u64"));
}

}  // namespace ui::commands
