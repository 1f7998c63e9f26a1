// A SAX parser wired as the extension wires its own: namespaces and namespace
// prefixes on, the content handler also the lexical handler.
#ifndef NCX_TEST_PARSER_WIRING_H
#define NCX_TEST_PARSER_WIRING_H

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/ErrorHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

namespace ncx::test {

/// Does not take ownership of the handlers.
template <class Handler>
void wireLikeTheExtension(Poco::XML::SAXParser& parser, Handler& handler,
                          Poco::XML::ErrorHandler& errors)
{
    parser.setErrorHandler(&errors);
    parser.setContentHandler(&handler);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
}

/// A handler that does nothing, as content, lexical and error handler: what
/// POCO's parse costs and holds by itself.
class IgnoringHandler : public Poco::XML::DefaultHandler, public Poco::XML::LexicalHandler {
public:
    void startDTD(Poco::XML::XMLString const&, Poco::XML::XMLString const&,
                  Poco::XML::XMLString const&) override
    {
    }
    void endDTD() override {}
    void startEntity(Poco::XML::XMLString const&) override {}
    void endEntity(Poco::XML::XMLString const&) override {}
    void startCDATA() override {}
    void endCDATA() override {}
    void comment(Poco::XML::XMLChar const[], int, int) override {}
};

} // namespace ncx::test

#endif
