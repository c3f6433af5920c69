// The command line's port: decimal 1 to 65535 and nothing else.
#include <gtest/gtest.h>

#include "error.h"
#include "port_text.h"

namespace sshclock {
namespace {

// The range has to be checked before narrowing to quint16: 65536 would wrap to 0, and 99999 to
// 34463, which looks like a valid port. Signs, blanks, leading zeros and 0x are refused here,
// though tryParseInteger takes them.
TEST(PortText, OnlyPlainDecimalPortsAreAccepted) {
    const struct {
        const char* text;
        std::optional<quint16> port;
    } cases[] = {
        {"22", 22},
        {"1", 1},
        {"65535", 65535},
        {"41731", 41731},
        {"0", {}},
        {"65536", {}},
        {"99999", {}},
        {"100000", {}},
        {"0x1f", {}},
        {"+41731", {}},
        {"-22", {}},
        {"041731", {}},
        {"022", {}},
        {" 41731 ", {}},
        {"41731 ", {}},
        {"", {}},
        {"22a", {}},
        {"2 2", {}},
        {"\xd9\xa2\xd9\xa2", {}}, // Arabic-Indic 22
    };
    // Both overloads, for bytes and for QString, must agree on each row.
    for (const auto& c : cases) {
        EXPECT_EQ(parsePort(std::string_view(c.text)), c.port) << c.text;
        EXPECT_EQ(parsePort(QString::fromUtf8(c.text)), c.port) << c.text;
    }
    // Unicode classes these as decimal digits too, so a Unicode digit test would not do here.
    EXPECT_EQ(parsePort(QString::fromUtf16(u"\uff12\uff12")), std::nullopt); // full-width 22
    EXPECT_EQ(portInRange(0), std::nullopt);
    EXPECT_EQ(portInRange(65535), quint16(65535));
    // requirePort throws where parsePort gives nullopt.
    EXPECT_EQ(requirePort("2222"), 2222);
    EXPECT_THROW(requirePort("0x1f"), FormatException);
}

} // namespace
} // namespace sshclock
