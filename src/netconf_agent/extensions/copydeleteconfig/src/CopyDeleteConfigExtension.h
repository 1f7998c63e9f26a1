// The copy-config/delete-config extension of the NETCONF agent.
#ifndef COPY_DELETE_CONFIG_EXTENSION_H
#define COPY_DELETE_CONFIG_EXTENSION_H

#include "TavComponent.h"

#include <NetconfXMLContentHandler.h>
#include <NetconfXMLErrorHandler.h>

#include <host/KelCommon.h>
#include <host/KelNetconfAgentError.h>
#include <host/KelNetconfExtensionsApi.h>
#include <host/TavMgmtSpi.h>

#include <Poco/Mutex.h>
#include <Poco/SAX/SAXParser.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <optional>
#include <string>

extern "C" {
/// Called by the middleware to start the extension: fetches the portal,
/// registers the component and sets up the parser. Returns 0, -1 when there
/// is no portal of version "3", or the registration's code.
__attribute__((visibility("default"))) int tavLCMinit(TavPortalAccessor* accessor,
                                                      char const* config);
/// Called by the middleware to end the extension: unregisters the component.
__attribute__((visibility("default"))) KelReturnT tavLCMterminate(void);
}

namespace CopyDeleteConfigExtensions {

/// The component. One instance per process, reached through instance(); the
/// middleware and the agent hold the addresses of its records, so it is never
/// copied or moved.
class CopyDeleteConfigExtension : public Kel::TavComponent<CopyDeleteConfigExtension>,
                                  public Kel::KelConfiguration {
public:
    CopyDeleteConfigExtension();
    ~CopyDeleteConfigExtension() override;

    // Lifecycle, called by the middleware through the component record.
    KelReturnT start(TavStateChangeReason reason);
    KelReturnT stop(TavStateChangeReason reason);
    void terminate();

    /// The two service interfaces as one request uses them: read once, at
    /// the start of the request, so that a lookup on another thread cannot
    /// change them between the check and the calls.
    struct Services {
        KelOamSpiSecurityManagement_1* securityManagement;
        TavOamSpiDataStore_1* dataStore;
    };

    /// Looks the security-management and data store interfaces up.
    int initInterfaces();
    /// Both interfaces as they are now.
    Services services() const;
    /// Throws the rpc-error for a missing service interface.
    void checkInterfaces(Services const& services);

    /// Hands out the descriptor and acquires the service interfaces.
    int getKelNemValues(KelNEMValue_1** values);
    /// Wires the parser to the handlers and tells the content handler what to
    /// keep; config is not used.
    int initialize(char const* config);

    /// The request dispatcher: one request from its text to its reply.
    int execute(char const* request, KelNetconfApiContext_1* context);

    /// Parses the request (a NUL-terminated text, parsed where the agent
    /// holds it) and checks its parameters.
    void processParameters(char const* request, std::string& operation, TavDataStoreT& source,
                           TavDataStoreT& target);

    // The steps of processParameters, in the order a request is checked.
    enum class Operation { Copy, Delete };
    using Parameters = std::list<NetconfXMLParser::Node<NetconfXMLParser::Element>*>;
    /// Parses the request; the tree's root is the operation element.
    /// Malformed XML is refused.
    NetconfXMLParser::Node<NetconfXMLParser::Element> const& parseRequest(char const* request);
    /// The operation is copy-config or delete-config; any other is refused.
    static Operation checkOperationSupported(std::string const& operation);
    /// A copy has two parameters, a delete one; too few names the missing
    /// one, too many the first repeat or stranger.
    static void checkParameterCount(Operation operation, Parameters const& parameters);
    /// Reads the target and the source, each checked in full before the
    /// next, into the data stores they name.
    static void readParameters(Operation operation, Parameters const& parameters,
                               TavDataStoreT& source, TavDataStoreT& target);
    void authorize(std::string const& operation, KelNetconfApiContext_1* context,
                   KelOamSpiSecurityManagement_1* securityManagement);
    /// The data store's name ("running", "startup", "candidate"), empty
    /// for any other value.
    char const* convertDataStoreT(TavDataStoreT dataStore);
    /// Runs the validated copy or delete and replies "<ok/>".
    void execute(std::string const& operation, TavDataStoreT& source, TavDataStoreT& target,
                 KelNetconfApiContext_1* context, TavOamSpiDataStore_1* dataStore);
    void sendError(KelNetconfAgent::Error& error, KelNetconfApiContext_1* context);

    /// A new parser wired to the handlers, in place of the one there was.
    void wireParser();
    /// At the end of every request: gives back what the request grew, so
    /// that the extension holds between requests what it held before the
    /// first one, whatever the size and shape of the last request.
    void returnToIdle() noexcept;

    KelNetconfExtensionsApi_1 _api;
    // Written by the descriptor call, read by requests on other threads.
    std::atomic<KelOamSpiSecurityManagement_1*> _securityManagement;
    std::atomic<TavOamSpiDataStore_1*> _dataStore;
    NetconfXMLParser::NetconfXMLContentHandler _contentHandler;
    NetconfXMLParser::NetconfXMLErrorHandler _errorHandler;
    /// Empty only when wiring a new one failed; the next request tries again.
    std::optional<Poco::XML::SAXParser> _parser;
    /// Length of the text of the request in progress.
    std::size_t _requestBytes = 0;
    Poco::Mutex _mutex;
};

} // namespace CopyDeleteConfigExtensions

#endif
