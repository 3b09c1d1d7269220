// How a command's JSON arguments are read, with the rejection texts the page sees
// when one cannot be produced. Shared by the dispatcher and by any shell that
// answers commands of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace ui::commands {

using Json = nlohmann::ordered_json;

// One call as the bridge delivers it: the name and one JSON object of arguments,
// or a raw byte body instead (no command of the table takes one).
struct Call {
    std::string name;
    Json args = Json::object();
    bool bytes_payload = false;
};

// A command's answer: its JSON result, or the text the page's promise rejects with.
using Answer = tl::expected<Json, std::string>;
using Reply = std::function<void(Answer)>;

// "invalid args `{key}` for command `{command}`: {why}".
std::string invalid_args(const std::string& key, const std::string& command, const std::string& why);

// A JSON string member.
tl::expected<std::string, std::string> string_arg(const Call& call, const std::string& key);
// A JSON array of strings.
tl::expected<std::vector<std::string>, std::string> string_list_arg(const Call& call, const std::string& key);
// True when the arguments hold `key` at all: an optional member is read only then.
bool has_arg(const Call& call, const std::string& key);
// A JSON number that is a whole number from 0 to 2^64 - 1.
tl::expected<std::uint64_t, std::string> u64_arg(const Call& call, const std::string& key);

}  // namespace ui::commands
