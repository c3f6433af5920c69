// The clock probe's core from memory: the date-time text a `set` accepts, the line assembler
// and the offset estimate (the commands and their output: test_remote_script.cpp).
#include <gtest/gtest.h>

#include "clock_math.h"

namespace sshclock::clock {
namespace {

constexpr std::int64_t kS = kNsPerSecond;

TEST(DateTimeText, AcceptedTextsAreWrittenAgainInTheOneForm) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-03-05 08:30:00", "2024-03-05 08:30:00.000"},
        {"2024-03-05 08:30:00.5", "2024-03-05 08:30:00.500"},
        {"2024-03-05 08:30:05.120", "2024-03-05 08:30:05.120"},
        {"2024-03-05 08:30:05.250731", "2024-03-05 08:30:05.250731"},
        {"2024-02-29 23:59:59.999", "2024-02-29 23:59:59.999"},
        {"2000-02-29 00:00:00", "2000-02-29 00:00:00.000"},
    };
    for (const auto& c : cases) {
        const auto v = parseDateTimeText(c.in);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(formatDateTimeText(*v), c.out) << c.in;
    }
}

TEST(DateTimeText, EverythingElseIsRefused) {
    const char* refused[] = {
        "",
        "2024-03-05",
        "2024-03-05 08:30",
        "2024-03-05T08:30:00",
        "2024-03-05 08:30:00\"; rm -rf /; \"",
        "2024-03-05 08:30:00; reboot",
        "2024-03-05 08:30:00$(reboot)",
        "$(reboot)",
        "2024-03-05 08:30:00\n",
        "2024-03-05 08:30:00\nreboot",
        "'2024-03-05 08:30:00'",
        " 2024-03-05 08:30:00",
        "2024-03-05 08:30:00 ",
        "2024-03-05  08:30:00",
        "2024-03-05 08:30:00.",
        "2024-03-05 08:30:00.1234567",
        "2024-03-05 08:30:00+08:00",
        "2023-02-29 00:00:00",
        "1900-02-29 00:00:00",
        "2024-13-01 00:00:00",
        "2024-00-01 00:00:00",
        "2024-04-31 00:00:00",
        "2024-03-05 24:00:00",
        "2024-03-05 23:60:00",
        "2024-03-05 23:59:60",
        "+2024-03-05 08:30:00",
        "20240-03-05 08:30:00",
        "2024-3-5 8:30:00",
    };
    for (const char* text : refused)
        EXPECT_FALSE(parseDateTimeText(text)) << '"' << text << '"';
    // An embedded NUL is not the end of the text.
    EXPECT_FALSE(parseDateTimeText(std::string_view("2024-03-05 08:30:00\0x", 21)));
}

TEST(CivilTime, RoundTripsThroughInstants) {
    const CivilDateTime epoch{1970, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(nsFromCivil(epoch), 0);
    const CivilDateTime v{2024, 3, 5, 8, 30, 5, 250731};
    EXPECT_EQ(nsFromCivil(v), 1709627405250731000LL);
    EXPECT_EQ(civilFromNs(nsFromCivil(v)), v);
    // Before 1970 the fraction stays positive.
    EXPECT_EQ(civilFromNs(-1000), (CivilDateTime{1969, 12, 31, 23, 59, 59, 999999}));
    EXPECT_EQ(civilFromNs(nsFromCivil({2000, 2, 29, 12, 0, 0, 0})),
              (CivilDateTime{2000, 2, 29, 12, 0, 0, 0}));
}

TEST(LineAssembler, ALineIsStampedWhenItsEndArrives) {
    LineAssembler a;
    a.feed("170000", 10);
    a.feed("0000\r\n+08", 20);
    a.feed("00\nyes", 30);
    a.finish();
    ASSERT_EQ(a.lines().size(), 3u);
    EXPECT_EQ(a.lines()[0].text, "1700000000");
    EXPECT_EQ(a.lines()[0].arrivalNs, 20);
    EXPECT_EQ(a.lines()[1].text, "+0800");
    EXPECT_EQ(a.lines()[1].arrivalNs, 30);
    EXPECT_EQ(a.lines()[2].text, "yes");
}

TEST(Offset, TheReadingThatWaitedLeastWins) {
    // θ = 5 s; ways back of 3 ms, 0.2 ms and 40 ms (a reading held behind an ACK).
    const std::int64_t theta = 5 * kS;
    std::vector<Reading> r;
    for (const std::int64_t d : {3'000'000LL, 200'000LL, 40'000'000LL}) {
        const std::int64_t t = 1'000 * kS + std::int64_t(r.size()) * 10'000'000;
        r.push_back({t + theta, t + d});
    }
    EXPECT_EQ(estimateOffsetNs(r, false), theta - 200'000);
    EXPECT_EQ(estimateOffsetNs({}, false), std::nullopt);
}

TEST(Offset, HalfTheLeastRoundTripIsAddedForTheWayBack) {
    EXPECT_EQ(withReturnLeg(5 * kS - 300'000, 200'000), 5 * kS - 200'000);
    EXPECT_EQ(withReturnLeg(-7, -1), -7);
}

TEST(Offset, SecondsOnlyReadingsTakeTheMiddleOfWhatTheyAllow) {
    // True θ = 2.3 s; readings floored to the second, no delay.
    const std::int64_t theta = 2'300'000'000;
    std::vector<Reading> r;
    for (const std::int64_t t : {100'000'000LL, 800'000'000LL}) {
        const std::int64_t server = (1'000 * kS + t + theta) / kS * kS;
        r.push_back({server, 1'000 * kS + t});
    }
    const auto est = estimateOffsetNs(r, true);
    ASSERT_TRUE(est);
    EXPECT_NEAR(double(*est), double(theta), 0.5 * double(kS));
}

TEST(Texts, NumbersAsTheScreenAndToolWriteThem) {
    EXPECT_EQ(secondsText(3'214'400'000LL, 3), "3.214");
    EXPECT_EQ(secondsText(-3'214'600'000LL, 3), "3.215");
    EXPECT_EQ(millisText(400'000, 1), "0.4");
    EXPECT_EQ(millisText(-1'250'000, 3), "1.250");
    EXPECT_EQ(signedSecondsText(-1), "-0.000000001");
    EXPECT_EQ(zoneText(8 * 3600), "+0800");
    EXPECT_EQ(zoneText(-(9 * 3600 + 30 * 60)), "-0930");
}

} // namespace
} // namespace sshclock::clock
