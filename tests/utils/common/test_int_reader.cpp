/*
 * Checks the integer reader through its two entry points: tryParseInteger answers unreadable text
 * with nullopt, and parseInteger throws a FormatException that quotes it.
 */
#include <gtest/gtest.h>

#include "error.h"
#include "int_reader.h"

using sshclock::tryParseInteger;

struct IntCase {
    const char* text;
    std::optional<std::int64_t> value;
};

class IntReader : public testing::TestWithParam<IntCase> {};

TEST_P(IntReader, ReadsAsTheScreensDo) {
    const IntCase& c = GetParam();
    EXPECT_EQ(tryParseInteger(QString::fromUtf8(c.text)), c.value) << c.text;
}

// Blanks around the number are dropped, but one inside it, as in "2 2", refuses the text. The sign
// goes before 0x: "-0x16" is -(1*16 + 6) = -22, while "0x-1" is refused. One step beyond either
// 64-bit limit gives nullopt, not a wrapped value.
INSTANTIATE_TEST_SUITE_P(
    Table, IntReader,
    testing::Values(
        IntCase{"22", 22}, IntCase{" 22 ", 22}, IntCase{"\t22\n", 22}, IntCase{"+22", 22},
        IntCase{"-1", -1}, IntCase{"0x16", 22}, IntCase{"0X16", 22}, IntCase{"-0x16", -22},
        IntCase{"0xfF", 255}, IntCase{"007", 7}, IntCase{"9223372036854775807", INT64_MAX},
        IntCase{"-9223372036854775808", INT64_MIN}, IntCase{"0x7fffffffffffffff", INT64_MAX},
        IntCase{"9223372036854775808", std::nullopt}, IntCase{"-9223372036854775809", std::nullopt},
        IntCase{"0x8000000000000000", std::nullopt}, IntCase{"", std::nullopt},
        IntCase{"   ", std::nullopt}, IntCase{"22.0", std::nullopt}, IntCase{"abc", std::nullopt},
        IntCase{"0x", std::nullopt}, IntCase{"+", std::nullopt}, IntCase{"2 2", std::nullopt},
        IntCase{"++2", std::nullopt}, IntCase{"0x-1", std::nullopt}, IntCase{"1e3", std::nullopt}));

TEST(IntReaderFailure, ThrowsFormatExceptionNamingTheText) {
    try {
        sshclock::parseInteger("abc");
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const sshclock::FormatException& e) {
        EXPECT_EQ(std::string(e.what()), "FormatException(Invalid integer: \"abc\")");
    }
}
