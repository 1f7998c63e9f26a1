// Escaping of text for the XML that the host writes itself.
#include "protocol/XmlText.h"

#include <host/KelNetconfAgentError.h>

namespace RefHost {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

void appendEscapedText(std::string& out, std::string_view text)
{
    KelNetconfAgent::appendXmlEscaped(out, text, false);
}

void appendEscapedAttribute(std::string& out, std::string_view text)
{
    KelNetconfAgent::appendXmlEscaped(out, text, true);
}

bool isXmlSpace(std::string_view text)
{
    // Empty text holds no non-space character, so it counts as white space and returns true.
    for (char c : text) {
        if (!isSpace(c)) {
            return false;
        }
    }
    return true;
}

// The result views the caller's text, so that text must outlive it; all white space gives an empty
// view, and "  a b\n" gives "a b".
std::string_view trimXmlSpace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin])) {
        ++begin;
    }
    std::size_t end = text.size();
    while (end > begin && isSpace(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string loggable(std::string const& text, std::size_t limit)
{
    std::string out;
    // Only the first limit bytes are kept; bytes below 0x20 and 0x7f become '?', while bytes of
    // 0x80 and up pass unchanged.
    for (char c : text.substr(0, limit)) {
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

} // namespace RefHost
