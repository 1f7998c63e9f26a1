#include "CopyDeleteConfigExtension.h"

#include <NetconfLog.h>

#include <host/KelLoggingWrapper.h>
#include <host/KelReturn.h>

#include <Poco/Exception.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/XMLReader.h>

#include <cstddef>
#include <cstring>
#include <list>
#include <string_view>

using KelNetconfAgent::ApplicError;
using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ProtocolError;
using NetconfXMLParser::Element;
using NetconfXMLParser::Node;

namespace {

using Component = Kel::TavComponent<CopyDeleteConfigExtensions::CopyDeleteConfigExtension>;

char const* const kComponentName = "KelNetconfExtensionCopyDeleteConfig";
char const* const kLanguage = "en";

/// Requests up to this length keep the parser for the next one (see
/// returnToIdle).
constexpr std::size_t kParserKeptBytes = 1024;

// Interfaces we declare to the middleware. The security-management and data
// store identities are also what we look the services up with.
TavMgmtSpiInterface_1 securityManagementId = {"KelOamSpiSecurityManagementService",
                                              "KelOamSpiSecurityManagement", "1"};
TavMgmtSpiInterface_1 dataStoreId = {nullptr, "TavOamSpiDataStore", "1"};
TavMgmtSpiInterface_1 logId = {nullptr, "TavMwSpiLog", "1"};
TavMgmtSpiInterface_1 traceId = {nullptr, "TavMwSpiTrace", nullptr};

// What we tell the agent we serve.
char const* const descriptorOperations[] = {"copy-config", "delete-config", nullptr};
char const* const descriptorCapabilities[] = {"urn:ietf:params:netconf:capability:startup:1.0",
                                              nullptr};
KelNEMValue_1 descriptor = {descriptorOperations, "urn:ietf:params:xml:ns:netconf:base:1.0",
                            descriptorCapabilities};

// The entries the middleware and the agent reach through our records.
KelReturnT startEntry(TavStateChangeReason reason)
{
    return Component::instance().start(reason);
}

KelReturnT stopEntry(TavStateChangeReason reason)
{
    return Component::instance().stop(reason);
}

int getKelNemValuesEntry(KelNEMValue_1** values)
{
    return Component::instance().getKelNemValues(values);
}

int executeEntry(char const* request, KelNetconfApiContext_1* context)
{
    return Component::instance().execute(request, context);
}

std::string badElement(std::string const& name)
{
    return "<bad-element>" + name + "</bad-element>";
}

// A null-terminated copy of a list, as the component record hands it out.
void rebuildArray(std::vector<TavMgmtSpiInterface_1*>& array,
                  std::vector<TavMgmtSpiInterface_1*> const& list)
{
    array = list;
    array.push_back(nullptr);
}

// The steps of processParameters, in the order it checks a request. They
// trace and log under its name: they are parts of that one operation.
char const* const kProcessParameters = "processParameters";
#define STEP_TRACE_DEBUG(...) NC_TRACE_DEBUG_AS(kProcessParameters, __VA_ARGS__)
#define STEP_LOG_ERROR(...) NC_LOG_ERROR_AS(kProcessParameters, __VA_ARGS__)

using Operation = CopyDeleteConfigExtensions::CopyDeleteConfigExtension::Operation;
using Parameters = CopyDeleteConfigExtensions::CopyDeleteConfigExtension::Parameters;

/// Refuses with `tag`, no message and `element` named in the error info.
[[noreturn]] void refuseElement(ErrorTag tag, std::string const& element)
{
    std::string const info = badElement(element);
    STEP_TRACE_DEBUG("%s", info.c_str());
    throw ProtocolError(tag, "", info, kLanguage);
}

/// Refuses with `tag`, `message` and `element` named in the error info.
[[noreturn]] void refuseElement(ErrorTag tag, std::string const& message,
                                std::string const& element)
{
    std::string const info = badElement(element);
    STEP_TRACE_DEBUG("error message is %s", message.c_str());
    STEP_TRACE_DEBUG("error info is %s", info.c_str());
    throw ProtocolError(tag, message, info, kLanguage);
}

/// Refuses with `tag` and `message`, naming no element.
[[noreturn]] void refuseValue(ErrorTag tag, std::string const& message)
{
    STEP_TRACE_DEBUG("%s", message.c_str());
    throw ProtocolError(tag, message, "", kLanguage);
}

/// Too few parameters: names the one that is missing, the source of a copy
/// that has only its target, the target otherwise.
[[noreturn]] void refuseMissingParameter(Operation operation, Parameters const& parameters)
{
    bool const onlyTarget = operation == Operation::Copy && parameters.size() == 1 &&
                            std::string_view(parameters.front()->data.localName) == "target";
    refuseElement(ErrorTag::MissingElement, onlyTarget ? "source" : "target");
}

/// Too many parameters: names the first one that is a repeat or not a
/// parameter at all.
[[noreturn]] void refuseExtraParameter(Parameters const& parameters)
{
    bool targetSeen = false;
    bool sourceSeen = false;
    std::string offending;
    for (Node<Element> const* parameter : parameters) {
        std::string_view const name = parameter->data.localName;
        if (name == "target" && !targetSeen) {
            targetSeen = true;
        } else if (name == "source" && !sourceSeen) {
            sourceSeen = true;
        } else {
            offending = name;
            break;
        }
    }
    if (offending.empty()) {
        // Only a delete with one target and one source gets here: name the
        // source, which a delete must not have.
        refuseElement(ErrorTag::UnknownElement, "source");
    }
    if (offending == "target" || offending == "source") {
        refuseElement(ErrorTag::UnknownElement,
                      offending == "target" ? "Duplicate targets." : "Duplicate sources.",
                      offending);
    }
    refuseElement(ErrorTag::UnknownElement, offending);
}

/// The element's name is a parameter's: true for the target, false for the
/// source; any other name is refused.
bool checkParameterKnown(std::string const& name)
{
    bool const isTarget = std::string_view(name) == "target";
    if (!isTarget && std::string_view(name) != "source") {
        refuseElement(ErrorTag::UnknownElement, name);
    }
    return isTarget;
}

/// The parameter is not a repeat of one already read, and not a source of a
/// delete.
void checkParameterAllowed(Operation operation, bool isTarget, bool alreadyRead)
{
    if (alreadyRead) {
        refuseElement(ErrorTag::UnknownElement,
                      isTarget ? "Duplicate targets." : "Duplicate sources.",
                      isTarget ? "target" : "source");
    }
    if (!isTarget && operation == Operation::Delete) {
        refuseElement(ErrorTag::InvalidValue, "source in delete-config.", "source");
    }
}

/// The name of the one configuration the parameter holds; none and more
/// than one are refused.
std::string const& soleConfiguration(Node<Element> const& parameter, char const* role)
{
    Parameters const& configurations = parameter.children;
    if (configurations.empty()) {
        refuseValue(ErrorTag::InvalidValue,
                    std::string("running or startup should be present in ") + role + ".");
    }
    if (configurations.size() > 1) {
        std::string const& first = configurations.front()->data.localName;
        std::string const message =
            std::string("Only one configuration is allowed in ") + role + ".";
        STEP_TRACE_DEBUG("error string is : %s", first.c_str());
        refuseElement(ErrorTag::UnknownElement, message, first);
    }
    return configurations.front()->data.localName;
}

/// The data store a configuration names: running or startup; any other
/// name is refused, the message its name followed by notValid.
TavDataStoreT namedDataStore(std::string const& configuration, char const* notValid)
{
    // Names are compared as views: no call, no length count of the word.
    std::string_view const name = configuration;
    if (name == "running") {
        return TAV_DATASTORE_RUNNING;
    }
    if (name == "startup") {
        return TAV_DATASTORE_STARTUP;
    }
    refuseElement(ErrorTag::UnknownElement, configuration + notValid, configuration);
}

/// The target's data store; a delete may not name running.
TavDataStoreT targetDataStore(Operation operation, std::string const& configuration)
{
    STEP_TRACE_DEBUG("target is : %s", configuration.c_str());
    if (std::string_view(configuration) == "running" && operation == Operation::Delete) {
        refuseElement(ErrorTag::UnknownElement,
                      "Target configuration running is not allowed for delete-config.",
                      "running");
    }
    return namedDataStore(configuration, " is not a valid target configuration.");
}

/// The source's data store.
TavDataStoreT sourceDataStore(std::string const& configuration)
{
    STEP_TRACE_DEBUG("source is : %s", configuration.c_str());
    return namedDataStore(configuration, " is not a valid source configuration.");
}

} // namespace

extern "C" int tavLCMinit(TavPortalAccessor* accessor, char const* config)
{
    auto& component = Component::instance();
    component._portalAccessor = accessor;
    if (accessor == nullptr) {
        return -1;
    }
    // Both versions are asked for before either answer is looked at.
    component._portal = static_cast<TavPortal*>(accessor->getPortal("3"));
    component._portalV1 = accessor->getPortal("1");
    if (component._portal == nullptr) {
        return -1;
    }

    rebuildArray(component._interfaceArray, component._interfaces);
    rebuildArray(component._dependencyArray, component._dependencies);
    rebuildArray(component._optionalDependencyArray, component._optionalDependencies);
    component._component.interfaceArray = component._interfaceArray.data();
    component._component.dependencyArray = component._dependencyArray.data();
    component._component.optionalDependencyArray = component._optionalDependencyArray.data();

    KelReturnT const result = component._portal->registerComponent(&component._component);
    if (result != 0) {
        return result;
    }
    return component.initialize(config);
}

extern "C" KelReturnT tavLCMterminate(void)
{
    auto& component = Component::instance();
    component.terminate();
    if (component._portal == nullptr) {
        // Never registered, or already unregistered: nothing to undo.
        return 0;
    }
    KelReturnT const result = component._portal->unregisterComponent(&component._component);
    component._portal = nullptr;
    return result;
}

namespace CopyDeleteConfigExtensions {

CopyDeleteConfigExtension::CopyDeleteConfigExtension()
    : Kel::TavComponent<CopyDeleteConfigExtension>(kComponentName, startEntry, stopEntry),
      _securityManagement(nullptr),
      _dataStore(nullptr)
{
    NC_TRACE_ENTRY();
    _api.componentName = kComponentName;
    _api.interfaceName = "KelNetconfExtensionsApi";
    _api.interfaceVersion = "1";
    _api.getKelNemValues = getKelNemValuesEntry;
    _api.execute = executeEntry;

    // The interface record begins with the identity fields, as every host
    // record does, so the middleware sees it as an interface identity.
    _interfaces.push_back(reinterpret_cast<TavMgmtSpiInterface_1*>(&_api));
    _optionalDependencies.push_back(&dataStoreId);
    _dependencies.push_back(&securityManagementId);
    _dependencies.push_back(&logId);
    _dependencies.push_back(&traceId);
    NC_TRACE_EXIT();
}

CopyDeleteConfigExtension::~CopyDeleteConfigExtension() = default;

KelReturnT CopyDeleteConfigExtension::start(TavStateChangeReason reason)
{
    NC_TRACE_ENTRY();
    NC_TRACE_DEBUG("Reason: %d", reason);
    NC_TRACE_EXIT();
    return 0;
}

KelReturnT CopyDeleteConfigExtension::stop(TavStateChangeReason reason)
{
    NC_TRACE_ENTRY();
    NC_TRACE_DEBUG("Reason: %d", reason);
    NC_TRACE_EXIT();
    return 0;
}

void CopyDeleteConfigExtension::terminate()
{
    NC_TRACE_ENTRY();
    NC_TRACE_EXIT();
}

int CopyDeleteConfigExtension::initInterfaces()
{
    NC_TRACE_ENTRY();
    if (_portal == nullptr) {
        NC_LOG_ERROR("_portal is NULL");
        return -1;
    }

    // The portal writes through a local out-parameter that starts with the
    // current value, and the result is published atomically: requests read
    // the pointers on other threads while the agent may ask for the
    // descriptor again.
    void* security = _securityManagement.load();
    int32_t result = _portal->getInterface(securityManagementId.componentName,
                                           securityManagementId.interfaceName,
                                           securityManagementId.interfaceVersion, &security);
    _securityManagement.store(static_cast<KelOamSpiSecurityManagement_1*>(security));
    if (result != 0) {
        NC_LOG_ERROR("get security Interface failed retval %d", result);
        return -1;
    }

    void* dataStore = _dataStore.load();
    result = _portal->getInterface(dataStoreId.componentName, dataStoreId.interfaceName,
                                   dataStoreId.interfaceVersion, &dataStore);
    _dataStore.store(static_cast<TavOamSpiDataStore_1*>(dataStore));
    if (result == TAV_PORTAL_INTERFACE_NOT_SUPPORTED) {
        NC_TRACE_DEBUG("DataStoreSpi is not supported by MW %d", result);
    } else if (result != 0) {
        NC_LOG_ERROR("get data store interface failed retval %d", result);
        return result;
    }
    NC_TRACE_EXIT();
    return 0;
}

CopyDeleteConfigExtension::Services CopyDeleteConfigExtension::services() const
{
    return Services{_securityManagement.load(), _dataStore.load()};
}

void CopyDeleteConfigExtension::checkInterfaces(Services const& services)
{
    NC_TRACE_ENTRY();
    if (services.securityManagement == nullptr) {
        NC_LOG_ERROR("Security manager interface is not supported.");
        throw ProtocolError(ErrorTag::OperationFailed, "operation-failed", "", kLanguage);
    }
    if (services.dataStore == nullptr) {
        NC_LOG_ERROR("Data store interface is not supported.");
        throw ApplicError(ErrorTag::OperationNotSupported, "TavOamSpiDataStore is not implemented.",
                          "", kLanguage);
    }
    NC_TRACE_EXIT();
}

int CopyDeleteConfigExtension::getKelNemValues(KelNEMValue_1** values)
{
    NC_TRACE_ENTRY();
    // The agent gets the descriptor even when the lookups below fail.
    *values = &descriptor;
    if (initInterfaces() != 0) {
        return -1;
    }
    NC_TRACE_EXIT();
    return 0;
}

int CopyDeleteConfigExtension::initialize(char const* /*config*/)
{
    NC_TRACE_ENTRY();
    wireParser();
    // The rules read the local names of the operation element, of its
    // children and of theirs, nothing else: deeper elements, text,
    // attributes, prefixes and namespaces are parsed but not kept, so a
    // request's size costs no memory of ours.
    // Of the children they tell apart one, two and more, and look at no
    // more than the first three parameters (the third is always a repeat or
    // not a parameter) and the first two configurations: later siblings are
    // not kept either.
    NetconfXMLParser::NetconfXMLContentHandler::Retention retention;
    retention.levels = 3;
    retention.children = 3;
    retention.text = false;
    retention.attributes = false;
    retention.namespaces = false;
    _contentHandler.setRetention(retention);
    NC_TRACE_EXIT();
    return 0;
}

void CopyDeleteConfigExtension::wireParser()
{
    _parser.reset();
    Poco::XML::SAXParser& parser = _parser.emplace();
    parser.setErrorHandler(&_errorHandler);
    parser.setContentHandler(&_contentHandler);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&_contentHandler));
}

void CopyDeleteConfigExtension::returnToIdle() noexcept
{
    // POCO keeps expat's parser and its own namespace handling from one
    // parse until the next one starts: expat's buffer (as long as the
    // longest token, a name or a comment), its attribute, binding and tag
    // tables, the names of the document type (every distinct element and
    // attribute name), the pools of expanded entity text; POCO's attribute
    // list and name strings. All of it grows with the request, to about 35
    // bytes per byte of request at most (prefixed attributes: 33 KB after a
    // request of 1 KiB), and without bound for few bytes when a document
    // type declares entities. A request that can have grown them past a few
    // ten kilobytes gets a new parser after it; a short one, the usual
    // request, keeps the parser and pays nothing.
    bool const parserGrew = _requestBytes > kParserKeptBytes || _contentHandler.doctypeSeen();
    _requestBytes = 0;
    // The tree goes now rather than when the next parse starts: a long name
    // stored in it would otherwise stay until then.
    _contentHandler.reset();
    if (parserGrew) {
        try {
            wireParser();
        } catch (...) {
            // Out of memory: the parser is gone and the next request wires
            // a new one.
        }
    }
}

int CopyDeleteConfigExtension::execute(char const* request, KelNetconfApiContext_1* context)
{
    NC_TRACE_ENTRY();
    Poco::Mutex::ScopedLock lock(_mutex);
    // On every way out, after the reply.
    struct BackToIdle {
        CopyDeleteConfigExtension& extension;
        ~BackToIdle() { extension.returnToIdle(); }
    } const backToIdle{*this};
    try {
        Services const services = this->services();
        checkInterfaces(services);
        std::string operation;
        TavDataStoreT source = 0;
        TavDataStoreT target = 0;
        if (request == nullptr) {
            // There is no text to parse; this is the agent's fault, not the
            // client's, so it ends like any other unexpected failure.
            throw Poco::NullPointerException("request text");
        }
        // Parsed where the agent holds it: a copy would cost as much memory
        // as the request is long.
        processParameters(request, operation, source, target);
        authorize(operation, context, services.securityManagement);
        execute(operation, source, target, context, services.dataStore);
    } catch (KelNetconfAgent::Error& error) {
        sendError(error, context);
        return 0;
    } catch (...) {
        NC_LOG_ERROR("Catch unwanted exception.");
        return -1;
    }
    NC_TRACE_EXIT();
    return 0;
}

void CopyDeleteConfigExtension::processParameters(char const* request, std::string& operation,
                                                  TavDataStoreT& source, TavDataStoreT& target)
{
    NC_TRACE_ENTRY();
    NC_TRACE_DEBUG("message at CopyDeleteConfigExtension is %s", request);
    Node<Element> const& root = parseRequest(request);
    operation = root.data.localName;
    Operation const kind = checkOperationSupported(operation);
    checkParameterCount(kind, root.children);
    readParameters(kind, root.children, source, target);
    NC_TRACE_EXIT();
}

Node<Element> const& CopyDeleteConfigExtension::parseRequest(char const* request)
{
    _requestBytes = std::strlen(request);
    if (!_parser.has_value()) {
        wireParser();
    }
    try {
        _parser->parseMemoryNP(request, _requestBytes);
    } catch (...) {
        std::string const message("Malformed XML");
        STEP_LOG_ERROR("%s", message.c_str());
        throw ProtocolError(ErrorTag::BadElement, message, "", kLanguage);
    }
    return *_contentHandler.root;
}

CopyDeleteConfigExtension::Operation
CopyDeleteConfigExtension::checkOperationSupported(std::string const& operation)
{
    // Names are compared as views: no call, no length count of the word.
    std::string_view const name = operation;
    if (name == "copy-config") {
        return Operation::Copy;
    }
    if (name == "delete-config") {
        return Operation::Delete;
    }
    std::string const message = operation + " is not supported";
    STEP_LOG_ERROR("%s", message.c_str());
    throw ProtocolError(ErrorTag::OperationNotSupported, message, "", kLanguage);
}

void CopyDeleteConfigExtension::checkParameterCount(Operation operation,
                                                    Parameters const& parameters)
{
    std::size_t const count = parameters.size();
    if (count == (operation == Operation::Copy ? 2U : 1U)) {
        return;
    }
    if (count < 2) {
        refuseMissingParameter(operation, parameters);
    }
    refuseExtraParameter(parameters);
}

void CopyDeleteConfigExtension::readParameters(Operation operation, Parameters const& parameters,
                                               TavDataStoreT& source, TavDataStoreT& target)
{
    // Each parameter in document order; one is checked completely before
    // the next is looked at. Whether each was read is kept apart from its
    // value: 0 is a data store of its own.
    bool targetRead = false;
    bool sourceRead = false;
    for (Node<Element> const* parameter : parameters) {
        bool const isTarget = checkParameterKnown(parameter->data.localName);
        checkParameterAllowed(operation, isTarget, isTarget ? targetRead : sourceRead);
        // Only the error texts use the role: no string is built for a valid
        // parameter.
        std::string const& configuration =
            soleConfiguration(*parameter, isTarget ? "target" : "source");
        if (isTarget) {
            target = targetDataStore(operation, configuration);
            targetRead = true;
        } else {
            source = sourceDataStore(configuration);
            sourceRead = true;
        }
        // As soon as both are known: a copy onto itself is refused.
        if (targetRead && sourceRead && source == target) {
            refuseValue(ErrorTag::InvalidValue, "target is same as source.");
        }
    }
}

void CopyDeleteConfigExtension::authorize(std::string const& operation,
                                          KelNetconfApiContext_1* context,
                                          KelOamSpiSecurityManagement_1* securityManagement)
{
    NC_TRACE_ENTRY();
    char const* const action = std::string_view(operation) == "copy-config"
                                   ? ":netconf:regexp:copy-config"
                                   : ":netconf:regexp:delete-config";
    bool authorized = false;
    KelReturnT const result =
        securityManagement->isAuthorized(context->securityHandle, action, 5, &authorized);
    if (result != 0) {
        NC_LOG_ERROR("Authorization unsuccessful, retval=%d.", result);
        throw ApplicError(ErrorTag::OperationFailed,
                          std::string("Unexpected authorization response from the system due to ") +
                              Kel::KelReturn::strerror(result) + ".",
                          "", kLanguage);
    }
    if (!authorized) {
        NC_TRACE_DEBUG("Authorization unsuccessful.");
        throw ProtocolError(ErrorTag::AccessDenied, "", "", kLanguage);
    }
    NC_TRACE_EXIT();
}

char const* CopyDeleteConfigExtension::convertDataStoreT(TavDataStoreT dataStore)
{
    NC_TRACE_ENTRY();
    char const* name = "";
    switch (dataStore) {
    case TAV_DATASTORE_RUNNING:
        name = "running";
        break;
    case TAV_DATASTORE_STARTUP:
        name = "startup";
        break;
    case TAV_DATASTORE_CANDIDATE:
        name = "candidate";
        break;
    default:
        break;
    }
    NC_TRACE_EXIT();
    return name;
}

void CopyDeleteConfigExtension::execute(std::string const& operation, TavDataStoreT& source,
                                        TavDataStoreT& target, KelNetconfApiContext_1* context,
                                        TavOamSpiDataStore_1* dataStore)
{
    NC_TRACE_ENTRY();
    if (std::string_view(operation) == "copy-config") {
        {
            std::string const prefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix(
                context->requesterName, context->requesterId);
            char const* const sourceName = convertDataStoreT(source);
            char const* const targetName = convertDataStoreT(target);
            NC_AUDIT(prefix, "Invoke copyConfig(): source: %s, target: %s", sourceName,
                     targetName);
        }
        KelReturnT const result = dataStore->copyConfig(context->requesterName, source, target);
        if (result != 0) {
            NC_LOG_ERROR("Data store copy-config return error %d.", result);
            throw ApplicError(ErrorTag::OperationFailed,
                              std::string("Operation failed due to ") +
                                  Kel::KelReturn::strerror(result) + ".",
                              "", kLanguage);
        }
        NC_TRACE_DEBUG("Data store copy-config is successful.");
    } else {
        {
            std::string const prefix = Kel::LoggingWrapper::instance()->getNetconfLogPrefix(
                context->requesterName, context->requesterId);
            char const* const targetName = convertDataStoreT(target);
            NC_AUDIT(prefix, "Invoke deleteConfig(): target: %s", targetName);
        }
        KelReturnT const result = dataStore->deleteConfig(context->requesterName, target);
        if (result != 0) {
            NC_LOG_ERROR("Data store delete-config return error %d.", result);
            throw ApplicError(ErrorTag::OperationFailed,
                              std::string("Operation failed due to ") +
                                  Kel::KelReturn::strerror(result) + ".",
                              "", kLanguage);
        }
        NC_TRACE_DEBUG("Data store delete-config is successful.");
    }
    context->sendReply(context, "<ok/>\n");
    NC_TRACE_EXIT();
}

void CopyDeleteConfigExtension::sendError(KelNetconfAgent::Error& error,
                                          KelNetconfApiContext_1* context)
{
    NC_TRACE_ENTRY();
    std::string const text = error.displayTextWithIndent();
    context->sendReply(context, text.c_str());
    NC_TRACE_EXIT();
}

} // namespace CopyDeleteConfigExtensions
