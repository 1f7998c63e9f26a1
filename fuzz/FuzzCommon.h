// Helpers shared by the fuzz targets.
#ifndef NCX_FUZZ_COMMON_H
#define NCX_FUZZ_COMMON_H

#include <cstdio>
#include <string>

namespace ncx::fuzz {

/// The start of a text with control bytes and non-ASCII bytes escaped, for
/// the message that goes with a finding (libFuzzer writes the input itself).
inline std::string printable(std::string const& text, std::size_t limit = 400)
{
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    if (text.size() > limit) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

} // namespace ncx::fuzz

#endif
