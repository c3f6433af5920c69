// The fake clock's `date` for the plain reads, compiled: a test server's BIN/date when the
// fixture is given it (sshd_fixture.py --fast-date). The Python stand-in (peers/fake_clock.py)
// starts in 20-30 ms, with jitter, where a real GNU date takes about 1 ms; a reading taken
// through it is that much late and the clock benches measure the stand-in, not the client.
//
// It answers only `date +FORMAT` in the "gnu" mode, FORMAT made of %s, %N, %z, %:z, %% and
// printable ASCII text (the zone "local" or a fixed offset): the real clock plus skew_ns, read from
// the same state folder (SSHCLOCK_CLOCK_DIR, or the parent of this program's folder) the way the
// Python one reads it. Everything else (a set, any option, any other conversion, another mode, a
// setting it would read differently, root through sudo) goes to the Python stand-in, installed as
// ../python-bin/date next to this program, with the same arguments: every other behaviour and
// record stays the Python one's.
//
// Installed as timedatectl (the same program under that name) it answers the probe's
// `timedatectl show -p NTP --value` from the ntp setting, and hands the rest to
// ../python-bin/timedatectl.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string ownPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, std::size_t(n));
}

// The name this program was installed as: "date" or "timedatectl".
std::string ownName() {
    const std::string self = ownPath();
    const auto slash = self.find_last_of('/');
    return slash == std::string::npos ? self : self.substr(slash + 1);
}

[[noreturn]] void handOn(char** argv) {
    const std::string self = ownPath();
    if (!self.empty()) {
        const std::string python = parentOf(parentOf(self)) + "/python-bin/" + ownName();
        execv(python.c_str(), argv);
    }
    std::fprintf(stderr, "date: fake clock: cannot start the Python stand-in: %s\n",
                 std::strerror(errno));
    std::exit(1);
}

enum class Setting { Missing, Value, Unsure };

// One setting file as the Python stand-in reads it (the text, stripped; empty counts as
// missing). Unsure when the Python one could read it differently or fail on it: an open error
// other than a missing file, a long file, or a byte outside printable ASCII and the blanks.
Setting readSetting(const std::string& folder, const char* name, std::string& value) {
    const int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Setting::Missing : Setting::Unsure;
    char buf[256];
    std::size_t size = 0;
    for (;;) {
        const ssize_t n = read(fd, buf + size, sizeof buf - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return Setting::Unsure;
        }
        if (n == 0)
            break;
        size += std::size_t(n);
        if (size == sizeof buf) {
            close(fd);
            return Setting::Unsure;
        }
    }
    close(fd);
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    for (std::size_t i = 0; i < size; ++i)
        if (!blank(buf[i]) && (buf[i] < 0x20 || buf[i] > 0x7e))
            return Setting::Unsure;
    std::size_t begin = 0;
    while (begin < size && blank(buf[begin]))
        ++begin;
    while (size > begin && blank(buf[size - 1]))
        --size;
    if (size == begin)
        return Setting::Missing;
    value.assign(buf + begin, size - begin);
    return Setting::Value;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "[+-]DIGITS" within int64; anything else (which Python's int() may still take) is unsure.
bool parseSkew(const std::string& text, std::int64_t& out) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        i = 1;
    if (i == text.size())
        return false;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (!isDigit(text[i]))
            return false;
        const int d = text[i] - '0';
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, d, &v))
            return false;
    }
    if (!negative && __builtin_mul_overflow(v, -1, &v))
        return false;
    out = v;
    return true;
}

// A zone setting the Python stand-in accepts without asking the zone database: "local" or a
// fixed "+HHMM"/"+HH:MM" (it works the offset out even for a format that does not show it).
bool plainZone(const std::string& zone) {
    if (zone == "local")
        return true;
    const bool colon = zone.size() == 6;
    if (zone.size() != 5 && !colon)
        return false;
    if (zone[0] != '+' && zone[0] != '-')
        return false;
    if (colon && zone[3] != ':')
        return false;
    const std::size_t minutes = colon ? 4 : 3;
    return isDigit(zone[1]) && isDigit(zone[2]) && isDigit(zone[minutes]) &&
           isDigit(zone[minutes + 1]);
}

// FORMAT uses only %s, %N, %z, %:z, %% and printable ASCII (a lone % at the end stays as it
// is).
bool plainFormat(const char* format) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p < 0x20 || *p > 0x7e)
            return false;
        if (*p == '%' && p[1] != '\0') {
            if (p[1] == ':' && p[2] == 'z') {
                p += 2;
                continue;
            }
            if (p[1] != 's' && p[1] != 'N' && p[1] != 'z' && p[1] != '%')
                return false;
            ++p;
        }
    }
    return true;
}

// The UTC offset (seconds east) of a plainZone() at the server's instant, as the Python one
// works it out: the C library's local time for "local", else the fixed offset.
long zoneOffset(const std::string& zone, std::int64_t seconds) {
    if (zone == "local") {
        const time_t t = time_t(seconds);
        tm local{};
        return localtime_r(&t, &local) ? local.tm_gmtoff : 0;
    }
    const std::size_t minutes = zone.size() == 6 ? 4 : 3;
    const long value = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600L +
                       ((zone[minutes] - '0') * 10 + (zone[minutes + 1] - '0')) * 60L;
    return zone[0] == '-' ? -value : value;
}

// "+HHMM" (or "+HH:MM"), minutes floored as Python's divmod of the absolute value does.
std::string zoneText(long offset, bool colon) {
    const long a = offset < 0 ? -offset : offset;
    char text[48];
    std::snprintf(text, sizeof text, "%c%02ld%s%02ld", offset >= 0 ? '+' : '-', a / 3600,
                  colon ? ":" : "", a % 3600 / 60);
    return text;
}

std::string render(const char* format, std::int64_t seconds, std::int64_t nanos, long offset) {
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '\0') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == ':' && p[1] == 'z') {
            ++p;
            out += zoneText(offset, true);
        } else if (*p == 'z') {
            out += zoneText(offset, false);
        } else if (*p == 's') {
            out += std::to_string(seconds);
        } else if (*p == 'N') {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
            out += digits;
        } else {
            out += '%';
        }
    }
    return out + "\n";
}

bool writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

} // namespace

// `timedatectl show -p NTP --value` (or --property=NTP): the ntp setting's "yes" or "no".
// Anything else (another question, "absent", which fails as without systemd): the Python one.
bool plainNtpQuestion(int argc, char** argv) {
    if (argc == 5)
        return std::strcmp(argv[1], "show") == 0 && std::strcmp(argv[2], "-p") == 0 &&
               std::strcmp(argv[3], "NTP") == 0 && std::strcmp(argv[4], "--value") == 0;
    return argc == 4 && std::strcmp(argv[1], "show") == 0 &&
           std::strcmp(argv[2], "--property=NTP") == 0 && std::strcmp(argv[3], "--value") == 0;
}

int main(int argc, char** argv) {
    // Root (through sudo the Python one first goes back to SUDO_UID), an argument list other
    // than one +FORMAT, or a format with more than %s, %N and the zone: the Python stand-in.
    const bool timedatectl = ownName() == "timedatectl";
    if (geteuid() == 0 || (timedatectl && !plainNtpQuestion(argc, argv)) ||
        (!timedatectl && (argc != 2 || argv[1][0] != '+' || !plainFormat(argv[1] + 1))))
        handOn(argv);
    // As Python: a closed output is a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::string folder;
    if (const char* dir = std::getenv("SSHCLOCK_CLOCK_DIR"); dir != nullptr && *dir != '\0') {
        folder = dir;
    } else {
        const std::string self = ownPath();
        if (self.empty())
            handOn(argv);
        folder = parentOf(parentOf(self));
    }
    // The settings the Python one reads on every run, whether the reading needs them or not.
    std::string skewText = "0", mode = "gnu", zone = "local", ntp = "no", other;
    if (readSetting(folder, "skew_ns", skewText) == Setting::Unsure ||
        readSetting(folder, "mode", mode) == Setting::Unsure ||
        readSetting(folder, "zone", zone) == Setting::Unsure ||
        readSetting(folder, "ntp", ntp) == Setting::Unsure ||
        readSetting(folder, "kill_after_set", other) == Setting::Unsure)
        handOn(argv);
    if (timedatectl) {
        if (ntp == "absent")
            handOn(argv);
        return writeAll(ntp == "yes" ? "yes\n" : "no\n") ? 0 : 1;
    }
    std::int64_t skew = 0;
    if (mode != "gnu" || !plainZone(zone) || !parseSkew(skewText, skew))
        handOn(argv);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(std::int64_t(now.tv_sec), kNsPerSecond, &ns) ||
        __builtin_add_overflow(ns, std::int64_t(now.tv_nsec), &ns) ||
        __builtin_add_overflow(ns, skew, &ns))
        handOn(argv);
    // Floored, as Python's divmod: before 1970 the nanoseconds count up from the seconds.
    std::int64_t seconds = ns / kNsPerSecond;
    std::int64_t nanos = ns % kNsPerSecond;
    if (nanos < 0) {
        nanos += kNsPerSecond;
        --seconds;
    }
    return writeAll(render(argv[1] + 1, seconds, nanos, zoneOffset(zone, seconds))) ? 0 : 1;
}
