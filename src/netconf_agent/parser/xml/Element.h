// One XML element of a parsed NETCONF request.
#ifndef NETCONF_XML_ELEMENT_H
#define NETCONF_XML_ELEMENT_H

#include <map>
#include <string>

namespace NetconfXMLParser {

/// One element as the SAX parser reported it. A value type: the content
/// handler fills one per start tag and copies it into the element's node.
///
/// Both attribute maps are keyed by the attribute's local name and always hold
/// the same keys. An "operation" attribute with an empty value is in neither;
/// of two attributes with the same local name the first reported is kept.
struct Element {
    std::string localName;     ///< local name, without prefix
    std::string qualifiedName; ///< name as written: prefix:local or local
    std::string prefix;        ///< empty when qualifiedName equals localName
    /// The element's namespace URI where it was recorded, else empty: it is
    /// recorded only where it differs from the one in effect just before (see
    /// NetconfXMLContentHandler::startElement).
    std::string namespaceURI;
    std::string value;         ///< the element's own character data
    bool noNamespace = false;  ///< the reported URI was empty or blank
    std::map<std::string, std::string> attributes;          ///< local name -> value
    std::map<std::string, std::string> attributeNamespaces; ///< local name -> namespace URI
};

} // namespace NetconfXMLParser

#endif
