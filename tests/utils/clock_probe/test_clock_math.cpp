// The clock probe's core from memory: the date-time text a `set` accepts, the line assembler
// and the offset estimate (the commands and their output: test_remote_script.cpp).
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "clock_math.h"
#include "recorded_links.h"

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

// --- The causal estimator, on reading sets recorded the way the probe takes them -----------
//
// Each line the probe sends at local time `sent` is answered by two readings: the server reads
// its clock `out` ns after the send (network out plus date's start-up), the second `gap` ns
// after the first, and they arrive `back1` / `back2` ns after they were taken. The truth is
// known, so every case checks that the bound holds it.

struct Answer {
    std::int64_t out, gap, back1, back2;
};

constexpr std::int64_t kMs = kNsPerMs;
constexpr std::int64_t kTruth = -300 * kS + 123'456;
constexpr std::int64_t kStart = 1'700'000'000 * kS;

// Lines sent one after another, each once the last one's answers are in.
std::vector<Reading> recorded(const std::vector<Answer>& answers) {
    std::vector<Reading> out;
    std::int64_t sent = kStart;
    int line = 0;
    for (const Answer& a : answers) {
        ++line;
        const std::int64_t t1 = sent + a.out, t2 = t1 + a.gap;
        out.push_back({t1 + kTruth, t1 + a.back1, line, sent});
        out.push_back({t2 + kTruth, t2 + a.back2, line, sent});
        sent = std::max(t1 + a.back1, t2 + a.back2) + 50'000;
    }
    return out;
}

struct EstimatorCase {
    const char* name;
    std::vector<Reading> readings;
    std::int64_t keepAliveNs; // least keep-alive round trip, −1: none answered
    std::int64_t within;      // the estimate's error must be at most this
    std::int64_t boundAtMost; // and the bound at most this
};

// Loopback with a real date: 30 µs each way, 0.9 ms start-up, 0.1 ms from date to our read.
Answer loop(std::int64_t extraBack = 0) {
    return {30'000 + 900'000, 1'100'000, 130'000 + extraBack, 130'000};
}
// 20 ± 5 ms each way: legs drawn from a fixed list, with a 1 ms start-up.
Answer wan(std::int64_t out, std::int64_t back) {
    return {out * kMs / 10 + kMs, kMs + kMs / 5, back * kMs / 10, (back + 7) * kMs / 10};
}

std::vector<EstimatorCase> estimatorCases() {
    std::vector<EstimatorCase> cases;
    cases.push_back({"Loopback", recorded({loop(), loop(20'000), loop(), loop(5'000), loop()}),
                     60'000, 200'000, 2 * kMs});
    // The keep-alive's answer came after the command's end: no round trip, yet no term is
    // lost: the intervals give the estimate on their own.
    cases.push_back(
        {"LateKeepAlive",
         recorded({wan(152, 240), wan(201, 163), wan(248, 187), wan(173, 151), wan(160, 222)}), -1,
         kMs, 20 * kMs});
    // A lost packet: line 2 went out again after a 200 ms retransmission timeout.
    cases.push_back({"LostPacket",
                     recorded({wan(152, 240),
                               {2000 * kMs / 10, kMs, 160 * kMs / 10, 170 * kMs / 10},
                               wan(248, 155),
                               wan(158, 190),
                               wan(210, 230)}),
                     30 * kMs, kMs, 20 * kMs});
    // A retransmitted reading: the first answer of line 3 arrived 200 ms late.
    cases.push_back({"RetransmittedReading",
                     recorded({wan(152, 240),
                               wan(201, 163),
                               {159 * kMs / 10, kMs, 2160 * kMs / 10, 2161 * kMs / 10},
                               wan(173, 151),
                               wan(225, 180)}),
                     32 * kMs, kMs, 20 * kMs});
    // 80 ± 20 ms each way.
    cases.push_back({"Slow80ms",
                     recorded({{62 * kMs, kMs, 97 * kMs, 95 * kMs},
                               {88 * kMs, kMs, 61 * kMs, 75 * kMs},
                               {99 * kMs, kMs, 83 * kMs, 66 * kMs},
                               {71 * kMs, kMs, 78 * kMs, 90 * kMs},
                               {64 * kMs, kMs, 100 * kMs, 62 * kMs}}),
                     128 * kMs, 2 * kMs, 70 * kMs});
    // 5 ms out, 25 ms back: the estimate is off by about half the difference, and the bound
    // says so.
    cases.push_back({"Asymmetric",
                     recorded({{5 * kMs + kMs, kMs, 25 * kMs, 25 * kMs},
                               {5 * kMs + kMs, kMs, 25 * kMs, 26 * kMs},
                               {6 * kMs + kMs, kMs, 25 * kMs, 25 * kMs}}),
                     30 * kMs, 11 * kMs, 17 * kMs});
    // A burst: five lines sent at once share one queue on the server, each answer later than
    // the last; each reading still lies between its own send and arrival.
    {
        std::vector<Reading> burst;
        for (int i = 0; i < 5; ++i) {
            const std::int64_t t = kStart + 20 * kMs + i * 2 * kMs;
            burst.push_back({t + kTruth, t + 20 * kMs + i * 3 * kMs, i + 1, kStart});
        }
        cases.push_back({"BurstSharingOneQueue", burst, 40 * kMs, 2 * kMs, 25 * kMs});
    }
    // Readings handed over out of order (sorted by line, not by arrival).
    {
        std::vector<Reading> r =
            recorded({wan(152, 240), wan(201, 163), wan(248, 187), wan(173, 151)});
        std::reverse(r.begin(), r.end());
        cases.push_back({"OutOfOrder", r, -1, kMs, 20 * kMs});
    }
    return cases;
}

class Estimator : public ::testing::TestWithParam<EstimatorCase> {};

TEST_P(Estimator, TheBoundHoldsTheTruthAndTheEstimateIsClose) {
    const EstimatorCase& c = GetParam();
    const auto e = estimateOffset(c.readings, false, c.keepAliveNs);
    ASSERT_TRUE(e);
    const std::int64_t error = e->offsetNs - kTruth;
    EXPECT_LE(std::llabs(error), e->boundNs) << "the truth is outside the bound";
    EXPECT_LE(e->lowNs, kTruth);
    EXPECT_GE(e->highNs, kTruth);
    EXPECT_LE(std::llabs(error), c.within);
    EXPECT_LE(e->boundNs, c.boundAtMost);
    EXPECT_EQ(e->readings, int(c.readings.size()));
}

INSTANTIATE_TEST_SUITE_P(Recordings, Estimator, ::testing::ValuesIn(estimatorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls recorded over the bench's delayed links (recorded_links.h), true offset 0. The bound
// holds the truth on each; how close the estimate comes is what the link allowed: over 80 ± 20 ms
// the link's queue passes packets in order, so a call's delays hang together and its least-delay
// samples are not much below the average (the worst call's fastest way back was 82 ms of a
// 60-100 ms spread, its fastest way out 63 ms: half the difference is the error).
TEST(Estimator, RecordedDelayedLinks) {
    const struct {
        const char* name;
        std::int64_t within;
    } expected[] = {{"Wan80msTypical", kMs},
                    {"Wan80msWorst", 11 * kMs},
                    {"Loss2PercentLostLine", kMs},
                    {"Loss2Percent", kMs / 2}};
    const auto calls = recorded::recordedCalls();
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const recorded::RecordedCall& call = calls[i];
        ASSERT_STREQ(call.name, expected[i].name);
        std::vector<Reading> readings;
        for (const recorded::RecordedReading& r : call.readings)
            readings.push_back({kStart + r.serverUs * 1000, kStart + r.arrivalUs * 1000, r.line,
                                kStart + r.sentUs * 1000});
        const auto e = estimateOffset(readings, false, call.keepAliveUs * 1000);
        ASSERT_TRUE(e) << call.name;
        EXPECT_LE(e->lowNs, 0) << call.name;
        EXPECT_GE(e->highNs, 0) << call.name;
        EXPECT_LE(std::llabs(e->offsetNs), e->boundNs) << call.name << ": truth outside the bound";
        EXPECT_LE(std::llabs(e->offsetNs), expected[i].within) << call.name;
    }
}

TEST(Estimator, IntervalsThatDoNotMeetAreNoMeasurement) {
    // The server's clock was stepped by 50 ms between two lines.
    std::vector<Reading> r = recorded({loop(), loop(), loop()});
    for (std::size_t i = 4; i < r.size(); ++i)
        r[i].serverNs += 50 * kMs;
    EXPECT_EQ(estimateOffset(r, false, 60'000), std::nullopt);
    EXPECT_EQ(estimateOffset({}, false, 60'000), std::nullopt);
}

TEST(Estimator, WithoutSendTimesThereIsNoBound) {
    std::vector<Reading> r = recorded({loop(), loop()});
    for (Reading& x : r)
        x.sentNs = INT64_MIN;
    const auto e = estimateOffset(r, false, 60'000);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->boundNs, -1);
    EXPECT_EQ(e->offsetNs, withReturnLeg(e->lowNs, 60'000));
}

TEST(Estimator, SecondsOnlyReadingsAllowTheWholeSecond) {
    std::vector<Reading> r = recorded({loop(), loop(), loop()});
    for (Reading& x : r)
        x.serverNs = x.serverNs / kS * kS;
    const auto e = estimateOffset(r, true, 60'000);
    ASSERT_TRUE(e);
    EXPECT_LE(std::llabs(e->offsetNs - kTruth), e->boundNs);
    EXPECT_LE(e->boundNs, kS / 2 + 2 * kMs);
}

TEST(Texts, BoundsAreRoundedUpToATenth) {
    EXPECT_EQ(boundMillisText(0), "0.1");
    EXPECT_EQ(boundMillisText(310'000), "0.4");
    EXPECT_EQ(boundMillisText(400'000), "0.4");
    EXPECT_EQ(boundMillisText(12'345'678), "12.4");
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
