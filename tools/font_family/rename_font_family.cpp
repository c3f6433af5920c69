// Build tool: copies a TrueType font and renames its family inside the 'name' table, so that
// the copy bundled in the app's resources cannot be confused with the same font installed on
// the system. Without it, "Material Icons" resolves to the system's WOFF2 file (a brotli
// decode at every start) instead of the bundled TTF.
//
//   rename_font_family IN.ttf OUT.ttf "Old Family" "New Family"
//
// Both names must have the same length: the strings are replaced in place (8-bit and UTF-16BE
// records alike), so no offset in the table moves. The table's checksum is recomputed.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint32_t(b.at(at)) << 24 | std::uint32_t(b.at(at + 1)) << 16 |
           std::uint32_t(b.at(at + 2)) << 8 | std::uint32_t(b.at(at + 3));
}

void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    b.at(at) = (v >> 24) & 0xff;
    b.at(at + 1) = (v >> 16) & 0xff;
    b.at(at + 2) = (v >> 8) & 0xff;
    b.at(at + 3) = v & 0xff;
}

std::size_t replaceAll(std::vector<unsigned char>& b, std::size_t begin, std::size_t end,
                       const std::vector<unsigned char>& from,
                       const std::vector<unsigned char>& to) {
    std::size_t count = 0;
    for (std::size_t i = begin; i + from.size() <= end; ++i) {
        if (std::equal(from.begin(), from.end(), b.begin() + std::ptrdiff_t(i))) {
            std::copy(to.begin(), to.end(), b.begin() + std::ptrdiff_t(i));
            i += from.size() - 1;
            ++count;
        }
    }
    return count;
}

std::vector<unsigned char> utf16be(const std::string& ascii) {
    std::vector<unsigned char> out;
    for (char c : ascii) {
        out.push_back(0);
        out.push_back(static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s IN.ttf OUT.ttf OLD NEW\n", argv[0]);
        return 2;
    }
    const std::string oldName = argv[3], newName = argv[4];
    if (oldName.size() != newName.size()) {
        std::fprintf(stderr, "the two family names must have the same length\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> font((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (font.size() < 12) {
        std::fprintf(stderr, "%s: not a font\n", argv[1]);
        return 1;
    }
    try {
        const unsigned tables = unsigned(font.at(4)) << 8 | font.at(5);
        for (unsigned t = 0; t < tables; ++t) {
            const std::size_t record = 12 + 16 * std::size_t(t);
            if (be32(font, record) != 0x6e616d65) // 'name'
                continue;
            const std::size_t offset = be32(font, record + 8);
            const std::size_t length = be32(font, record + 4 + 8);
            if (offset + length > font.size())
                throw std::out_of_range("name table");
            std::size_t n =
                replaceAll(font, offset, offset + length, {oldName.begin(), oldName.end()},
                           {newName.begin(), newName.end()});
            n += replaceAll(font, offset, offset + length, utf16be(oldName), utf16be(newName));
            if (n == 0) {
                std::fprintf(stderr, "%s: family \"%s\" not found\n", argv[1], oldName.c_str());
                return 1;
            }
            std::uint32_t sum = 0;
            for (std::size_t i = offset; i < offset + length; i += 4) {
                std::uint32_t word = 0;
                for (std::size_t k = 0; k < 4; ++k)
                    word = word << 8 | (i + k < offset + length ? font[i + k] : 0);
                sum += word;
            }
            put32(font, record + 4, sum);
            std::ofstream out(argv[2], std::ios::binary);
            out.write(reinterpret_cast<const char*>(font.data()), std::streamsize(font.size()));
            return out ? 0 : 1;
        }
    } catch (const std::out_of_range&) {
        std::fprintf(stderr, "%s: truncated font\n", argv[1]);
        return 1;
    }
    std::fprintf(stderr, "%s: no name table\n", argv[1]);
    return 1;
}
