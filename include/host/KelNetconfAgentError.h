// The NETCONF agent library's rpc-error exception (libkel_netconf_agent).
#ifndef KEL_NETCONF_AGENT_ERROR_H
#define KEL_NETCONF_AGENT_ERROR_H

#include "KelHostExport.h"

#include <Poco/Exception.h>

#include <string>
#include <string_view>

namespace KelNetconfAgent {

/// error-tag of RFC 6241, appendix A, in the order of the RFC.
enum class ErrorTag : int {
    InUse = 1,
    InvalidValue = 2,
    TooBig = 3,
    MissingAttribute = 4,
    BadAttribute = 5,
    UnknownAttribute = 6,
    MissingElement = 7,
    BadElement = 8,
    UnknownElement = 9,
    UnknownNamespace = 10,
    AccessDenied = 11,
    LockDenied = 12,
    ResourceDenied = 13,
    RollbackFailed = 14,
    DataExists = 15,
    DataMissing = 16,
    OperationNotSupported = 17,
    OperationFailed = 18,
    PartialOperation = 19,
    MalformedMessage = 20
};

/// error-type of RFC 6241.
enum class ErrorType : int { Transport = 0, Rpc = 1, Protocol = 2, Application = 3 };

/// error-severity of RFC 6241.
enum class ErrorSeverity : int { Error = 0, Warning = 1 };

/// The RFC 6241 names ("invalid-value", "protocol", "error"); never null.
/// Values outside the enumerations give "operation-failed", "application"
/// and "error".
KEL_HOST_API char const* errorTagName(ErrorTag tag);
KEL_HOST_API char const* errorTypeName(ErrorType type);
KEL_HOST_API char const* errorSeverityName(ErrorSeverity severity);

/// Appends text as XML character data, or with inAttribute as the content of
/// a double-quoted attribute value: &, < and > (and " in attributes) become
/// references; carriage return, and in attributes tab and line feed, become
/// character references so that a parser gives them back unchanged; other
/// control characters, which XML 1.0 cannot carry, become U+FFFD.
KEL_HOST_API void appendXmlEscaped(std::string& out, std::string_view text, bool inAttribute);

/// One rpc-error. The message is plain text; the info is an XML fragment that
/// goes into <error-info> as it stands (empty for none). When the flag is set
/// the agent closes the session after sending the error.
class KEL_HOST_API Error : public Poco::Exception {
public:
    Error(ErrorTag const& tag, ErrorType const& type, ErrorSeverity const& severity,
          std::string const& message, std::string const& info, bool const& closeSession,
          std::string const& language);
    Error(Error const& other);
    Error& operator=(Error const& other);
    ~Error() noexcept override;

    ErrorTag tag() const { return _tag; }
    ErrorType type() const { return _type; }
    ErrorSeverity severity() const { return _severity; }
    std::string const& errorMessage() const { return _errorMessage; }
    std::string const& info() const { return _info; }
    bool closeSession() const { return _closeSession; }
    std::string const& language() const { return _language; }

    /// The <rpc-error> element in the NETCONF base namespace, indented by two
    /// spaces a level and ending in a line feed; the body of an rpc-reply.
    std::string displayTextWithIndent();

    char const* name() const noexcept override;
    char const* className() const noexcept override;
    Poco::Exception* clone() const override;
    void rethrow() const override;

private:
    ErrorTag _tag;
    ErrorType _type;
    ErrorSeverity _severity;
    std::string _errorMessage;
    std::string _info;
    bool _closeSession;
    std::string _language;
};

/// An rpc-error of type application, severity error.
class ApplicError : public Error {
public:
    ApplicError(ErrorTag tag, std::string const& message, std::string info, std::string language)
        : Error(tag, ErrorType::Application, ErrorSeverity::Error, message, info, false, language)
    {
    }
    ~ApplicError() noexcept override {}
};

/// An rpc-error of type protocol, severity error.
class ProtocolError : public Error {
public:
    ProtocolError(ErrorTag tag, std::string const& message, std::string info, std::string language)
        : Error(tag, ErrorType::Protocol, ErrorSeverity::Error, message, info, false, language)
    {
    }
    ~ProtocolError() noexcept override {}
};

} // namespace KelNetconfAgent

#endif
