// The <rpc-reply> envelope, and the text form in which the <rpc> parse
// keeps the request's namespace declarations and attributes: written as it
// reads them, read back to hand the declarations on with the operation
// element and to repeat them on the reply.
#ifndef REFHOST_REPLY_ENVELOPE_H
#define REFHOST_REPLY_ENVELOPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace RefHost {

/// Appends value as a quoted attribute value, never longer than the text
/// it was read from: the quote is the one of the two that occurs less often
/// in it, and only '&', '<', that quote and the white space that a parser
/// would otherwise normalise are written as references (each of them took
/// a reference of at least that length in the message, while '>' and the
/// other quote are written as they are; the reply escapes '>' when it
/// repeats the value, see appendEchoed).
void appendQuotedValue(std::string& out, std::string_view value);

/// Appends ` xmlns="uri"` or ` xmlns:prefix="uri"` (or single-quoted).
void appendDeclaration(std::string& out, std::string_view prefix, std::string_view uri);

/// One declaration of a text written by appendDeclaration.
struct DeclarationText {
    std::string_view prefix; ///< empty for the default namespace
    std::string_view whole;  ///< the declaration with its leading space
};

/// Calls visit for each declaration of a text written by appendDeclaration
/// (a quoted value does not hold its quote).
template <class Visit>
void forEachDeclaration(std::string_view text, Visit visit)
{
    constexpr std::string_view kStart = " xmlns";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nameEnd = text.find('=', at);
        if (nameEnd == std::string_view::npos || nameEnd + 1 >= text.size()) {
            return;
        }
        std::size_t valueEnd = text.find(text[nameEnd + 1], nameEnd + 2);
        if (valueEnd == std::string_view::npos) {
            return;
        }
        std::string_view prefix;
        if (nameEnd > at + kStart.size()) {
            prefix = text.substr(at + kStart.size() + 1, nameEnd - at - kStart.size() - 1);
        }
        visit(DeclarationText{prefix, text.substr(at, valueEnd + 1 - at)});
        at = valueEnd + 1;
    }
}

} // namespace RefHost

#endif
