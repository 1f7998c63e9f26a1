// SAX error handler that logs the parser's diagnostics.
#ifndef NETCONF_XML_ERROR_HANDLER_H
#define NETCONF_XML_ERROR_HANDLER_H

#include <Poco/SAX/DefaultHandler.h>

namespace NetconfXMLParser {

/// Writes every warning, error and fatal error of the parser as an error
/// record (when the logging level is above 2) and returns normally: whether a
/// parse fails is left to the parser, which throws out of parse*(). Stateless.
class NetconfXMLErrorHandler : public Poco::XML::DefaultHandler {
public:
    NetconfXMLErrorHandler();
    ~NetconfXMLErrorHandler() override;

    void warning(Poco::XML::SAXException const& exc) override;
    void error(Poco::XML::SAXException const& exc) override;
    void fatalError(Poco::XML::SAXException const& exc) override;
};

} // namespace NetconfXMLParser

#endif
