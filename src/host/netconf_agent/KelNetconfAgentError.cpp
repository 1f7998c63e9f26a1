// KelNetconfAgent::Error of the stand-in agent library: the rpc-error
// exception and its rendering as an RFC 6241 <rpc-error> element.
#include <host/KelNetconfAgentError.h>

namespace KelNetconfAgent {

namespace {

// Out-of-range enumeration values (a cast from a bad integer) render as the
// most general names: operation-failed, application, error. The rendering of
// such an error stays a well-formed rpc-error.
char const* const tagNames[] = {
    "in-use",           "invalid-value",   "too-big",           "missing-attribute",
    "bad-attribute",    "unknown-attribute", "missing-element", "bad-element",
    "unknown-element",  "unknown-namespace", "access-denied",   "lock-denied",
    "resource-denied",  "rollback-failed", "data-exists",       "data-missing",
    "operation-not-supported", "operation-failed", "partial-operation", "malformed-message"};

} // namespace

void appendXmlEscaped(std::string& out, std::string_view text, bool inAttribute)
{
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            if (inAttribute) {
                out += "&quot;";
            } else {
                out += c;
            }
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\n':
            if (inAttribute) {
                out += "&#10;";
            } else {
                out += c;
            }
            break;
        case '\t':
            if (inAttribute) {
                out += "&#9;";
            } else {
                out += c;
            }
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\xEF\xBF\xBD";
            } else {
                out += c;
            }
        }
    }
}

char const* errorTagName(ErrorTag tag)
{
    int value = static_cast<int>(tag);
    if (value >= static_cast<int>(ErrorTag::InUse) &&
        value <= static_cast<int>(ErrorTag::MalformedMessage)) {
        return tagNames[value - static_cast<int>(ErrorTag::InUse)];
    }
    return "operation-failed";
}

char const* errorTypeName(ErrorType type)
{
    switch (type) {
    case ErrorType::Transport:
        return "transport";
    case ErrorType::Rpc:
        return "rpc";
    case ErrorType::Protocol:
        return "protocol";
    case ErrorType::Application:
        return "application";
    }
    return "application";
}

char const* errorSeverityName(ErrorSeverity severity)
{
    switch (severity) {
    case ErrorSeverity::Error:
        return "error";
    case ErrorSeverity::Warning:
        return "warning";
    }
    return "error";
}

Error::Error(ErrorTag const& tag, ErrorType const& type, ErrorSeverity const& severity,
             std::string const& message, std::string const& info, bool const& closeSession,
             std::string const& language)
    : Poco::Exception(message),
      _tag(tag),
      _type(type),
      _severity(severity),
      _errorMessage(message),
      _info(info),
      _closeSession(closeSession),
      _language(language)
{
}

Error::Error(Error const& other) = default;

Error& Error::operator=(Error const& other) = default;

Error::~Error() noexcept = default;

std::string Error::displayTextWithIndent()
{
    std::string text = "<rpc-error xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n";
    text += "  <error-type>";
    text += errorTypeName(_type);
    text += "</error-type>\n  <error-tag>";
    text += errorTagName(_tag);
    text += "</error-tag>\n  <error-severity>";
    text += errorSeverityName(_severity);
    text += "</error-severity>\n";
    if (!_errorMessage.empty()) {
        text += "  <error-message";
        if (!_language.empty()) {
            text += " xml:lang=\"";
            appendXmlEscaped(text, _language, true);
            text += '"';
        }
        text += '>';
        appendXmlEscaped(text, _errorMessage, false);
        text += "</error-message>\n";
    }
    if (!_info.empty()) {
        text += "  <error-info>";
        text += _info; // an XML fragment built by the caller, as it stands
        text += "</error-info>\n";
    }
    text += "</rpc-error>\n";
    return text;
}

char const* Error::name() const noexcept { return "NETCONF rpc-error"; }

char const* Error::className() const noexcept { return "KelNetconfAgent::Error"; }

Poco::Exception* Error::clone() const { return new Error(*this); }

void Error::rethrow() const { throw *this; }

} // namespace KelNetconfAgent
