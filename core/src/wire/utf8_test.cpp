/*
 * Runs is_valid_utf8 over a table of inputs, the empty string among them, covering well-formed
 * text and several kinds of malformed sequence, and compares each result with the expected
 * verdict.
 */
#include "wire/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"

namespace core::wire {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true}, {"plain", true}, {"Zoë 📋", true}, {"\xf4\x8f\xbf\xbf", true},
        {"\xc0\xaf", false}, {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\xf5\x80\x80\x80", false}, {"\x80", false}, {"\xe2\x82", false}, {"a\xffz", false},
        {"\xc3", false}, {"\xc1\xbf", false}, {"\xf0\x8f\xbf\xbf", false},
    };
    for (const auto& [s, ok] : cases) {
        // The trace shows the input as hex, since malformed bytes do not print readably.
        SCOPED_TRACE(crypto::to_hex(crypto::as_bytes(s)));
        EXPECT_EQ(is_valid_utf8(s), ok);
    }
}

}  // namespace
}  // namespace core::wire
