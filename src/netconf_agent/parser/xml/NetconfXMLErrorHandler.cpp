#include "NetconfXMLErrorHandler.h"

#include "NetconfLog.h"

#include <Poco/SAX/SAXException.h>

namespace NetconfXMLParser {

NetconfXMLErrorHandler::NetconfXMLErrorHandler() = default;

NetconfXMLErrorHandler::~NetconfXMLErrorHandler() = default;

void NetconfXMLErrorHandler::warning(Poco::XML::SAXException const& exc)
{
    NC_LOG_ERROR("Warning received: %s", exc.displayText().c_str());
}

void NetconfXMLErrorHandler::error(Poco::XML::SAXException const& exc)
{
    NC_LOG_ERROR("Error received: %s", exc.displayText().c_str());
}

void NetconfXMLErrorHandler::fatalError(Poco::XML::SAXException const& exc)
{
    NC_LOG_ERROR("Fatal Error received: %s", exc.displayText().c_str());
}

} // namespace NetconfXMLParser
