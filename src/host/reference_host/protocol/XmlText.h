// Escaping of text for the XML that the host writes itself.
#ifndef REFHOST_XML_TEXT_H
#define REFHOST_XML_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace RefHost {

/// The NETCONF base namespace.
inline constexpr char const* kBaseNamespace = "urn:ietf:params:xml:ns:netconf:base:1.0";
/// Base capabilities: end-of-message framing and chunked framing.
inline constexpr char const* kBase10Capability = "urn:ietf:params:netconf:base:1.0";
inline constexpr char const* kBase11Capability = "urn:ietf:params:netconf:base:1.1";

/// Appends text as character data (the agent library's escaping).
void appendEscapedText(std::string& out, std::string_view text);

/// Appends text as the content of a double-quoted attribute value (the agent
/// library's escaping).
void appendEscapedAttribute(std::string& out, std::string_view text);

/// True when text holds only XML white space (space, tab, CR, LF).
bool isXmlSpace(std::string_view text);

/// text without leading and trailing XML white space.
std::string_view trimXmlSpace(std::string_view text);

/// A client's text for a log line: control characters replaced, length
/// capped.
std::string loggable(std::string const& text, std::size_t limit = 80);

} // namespace RefHost

#endif
