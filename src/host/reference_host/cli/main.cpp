// nc-reference-host: runs the copy-config/delete-config extension for real.
//
// Loads the extension library as the middleware does, serves it the data
// store (files in --datastore-dir) and the security-management service
// (rules in --rules), and serves NETCONF: with --daemon many sessions on a
// UNIX socket, each with the user of the connecting process; with --relay
// it is the SSH subsystem that joins standard input and output to that
// socket; without either it serves one session on standard input and
// output (for tests and trials).
#include "cli/Options.h"
#include "middleware/AccessRules.h"
#include "middleware/ExtensionHost.h"
#include "middleware/FileDataStore.h"
#include "middleware/HostLog.h"
#include "middleware/SecurityService.h"
#include "protocol/Schemas.h"
#include "transport/Daemon.h"
#include "transport/Relay.h"
#include "transport/ServiceManager.h"
#include "transport/Session.h"

#include <KelLogSink.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef NCX_DEFAULT_EXTENSION
#define NCX_DEFAULT_EXTENSION ""
#endif
#ifndef NCX_DEFAULT_YANG_DIR
#define NCX_DEFAULT_YANG_DIR ""
#endif
#ifndef NCX_VERSION
#define NCX_VERSION "unknown"
#endif

namespace {

constexpr char const* kProgram = "nc-reference-host";
constexpr char const* kExtensionFile = "libnc_extension_copydeleteconfig.so";

void complain(std::string const& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

bool exists(std::string const& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

// A path under the folder that holds this program's bin/ folder (the
// install prefix), or empty when the program's own path is unknown.
std::string besideProgram(std::string const& relative)
{
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string dir(self, static_cast<std::size_t>(length));
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/" + relative;
}

// --extension, else the library built with this program, else the library
// in the lib/ directory beside this program's bin/ directory.
std::string extensionPath(std::string const& chosen)
{
    if (!chosen.empty()) {
        return chosen;
    }
    std::string builtIn = NCX_DEFAULT_EXTENSION;
    if (exists(builtIn)) {
        return builtIn;
    }
    std::string beside = besideProgram(std::string("lib/") + kExtensionFile);
    if (exists(beside)) {
        return beside;
    }
    return builtIn.empty() ? kExtensionFile : builtIn;
}

// --yang-dir, else the folder of the source tree this program was built
// from, else share/nc-reference-host/yang beside the program's bin/.
std::string yangDir(std::string const& chosen)
{
    if (!chosen.empty()) {
        return chosen;
    }
    std::string builtIn = NCX_DEFAULT_YANG_DIR;
    if (exists(builtIn)) {
        return builtIn;
    }
    std::string beside = besideProgram("share/nc-reference-host/yang");
    if (exists(beside)) {
        return beside;
    }
    return builtIn;
}

// --check-rules: 0 when the daemon would take the file; otherwise 1 and a
// line for each fault ("FILE:LINE: reason"), or for what kept the file from
// being read at all.
int checkRules(std::string const& path)
{
    std::string refusal;
    try {
        RefHost::AccessRules::load(path);
        return 0;
    } catch (std::exception const& e) {
        refusal = e.what();
    }
    // The file is read again, with the daemon's own bounds, to report every
    // faulty line and not only the first.
    std::vector<std::string> faults;
    try {
        std::istringstream input(RefHost::AccessRules::readFile(path));
        faults = RefHost::AccessRules::faults(input, path);
    } catch (std::exception const&) {
        // What kept it from being read is the refusal above.
    }
    if (faults.empty()) {
        faults.push_back(refusal);
    }
    for (std::string const& fault : faults) {
        std::fprintf(stderr, "%s\n", fault.c_str());
    }
    return 1;
}

// The record of a daemon that starts serving: its version, where it serves
// and the limits in force (a message size lowered to what the memory budget
// holds is given as lowered). Written whatever the log level (a notice), so
// that the journal of every start says what runs.
void startupRecord(RefHost::Options const& options, RefHost::Daemon const& daemon,
                   bool socketPassedIn, std::string const& extension,
                   std::string const& fileSystem)
{
    RefHost::DaemonSettings const& in = daemon.settings();
    RefHost::SessionSettings const& session = in.session;
    auto seconds = [](std::chrono::milliseconds limit) {
        return static_cast<long long>(limit.count() / 1000);
    };
    std::string rate = in.maxConnectionRate == 0
                           ? std::string("no limit")
                           : std::to_string(in.maxConnectionRate) + " a second in bursts of " +
                                 std::to_string(daemon.connectionRate().burst()) +
                                 ", else refused for " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                    daemon.connectionRate().penalty())
                                                    .count()) +
                                 " s";
    Kel::LoggingWrapper::instance()->log_printf(
        __func__, 5, RH_FACILITY_USER,
        "%s %s started: socket %s (%s), extension %s, datastore %s (%s), rules %s; limits: %zu "
        "sessions, %zu a user, %zu waiting for their hello (%zu a user), new sessions of a "
        "user %s, hello %lld s, idle %lld s, write %lld s, message %lld s at %zu bytes a "
        "second, messages of up to %zu bytes, memory budget %zu bytes, depth %zu",
        kProgram, NCX_VERSION, options.socketPath.c_str(),
        socketPassedIn ? "passed in by the service manager" : "made by the daemon",
        extension.c_str(), options.datastoreDir.c_str(), fileSystem.c_str(),
        options.rulesFile.c_str(),
        in.maxSessions, in.maxSessionsPerUser, in.maxPendingHellos, in.maxPendingHellosPerUser,
        rate.c_str(), seconds(session.helloTimeout), seconds(session.idleTimeout),
        seconds(session.writeTimeout), seconds(session.messageTimeout), session.minRate,
        session.maxMessageSize, in.memoryBudget, session.maxDepth);
}

// What the file system of the datastore promises a save, said in the
// journal where a save is not both atomic and durable there.
void checkDataStoreFileSystem(RefHost::FileDataStore const& dataStore)
{
    RefHost::FileDataStore::FileSystem fileSystem = dataStore.fileSystemOf();
    if (!fileSystem.known) {
        RH_LOG_INFO("datastore %s is on %s: whether a save is atomic and durable there is not "
                    "known",
                    dataStore.directory().c_str(), fileSystem.name.c_str());
    } else if (!fileSystem.atomicRename) {
        RH_LOG_WARNING("datastore %s is on %s, whose rename is not atomic: a power cut during a "
                       "save can leave no target at all",
                       dataStore.directory().c_str(), fileSystem.name.c_str());
    } else if (!fileSystem.durable) {
        RH_LOG_INFO("datastore %s is on %s, kept in memory: no save survives a restart",
                    dataStore.directory().c_str(), fileSystem.name.c_str());
    }
}

// The extension loaded as the middleware loads it, then the temporaries of
// copies that a crash left behind removed; false (and a line on standard
// error) when it does not load.
bool loadExtension(RefHost::ExtensionHost& host, std::string const& path,
                   RefHost::FileDataStore& dataStore)
{
    try {
        host.load(path);
    } catch (RefHost::LoadError const& e) {
        complain(e.what());
        return false;
    }
    checkDataStoreFileSystem(dataStore);
    dataStore.removeStaleTemporaries();
    return true;
}

// The extension stopped and unloaded: 1 when that went wrong, else status.
int unloadExtension(RefHost::ExtensionHost& host, int status)
{
    std::string problems = host.unload();
    if (!problems.empty()) {
        complain(problems);
        return 1;
    }
    return status;
}

// Runs a mode; an exception that escapes it ends the program with 1.
template <typename Mode>
int guarded(Mode mode)
{
    try {
        return mode();
    } catch (std::exception const& e) {
        complain(std::string("unexpected failure: ") + e.what());
        RH_LOG_ERROR("unexpected failure: %s", e.what());
        return 1;
    }
}

// The daemon on the socket passed in by socket activation, else on one of
// its own; false (and the reason logged) when neither can be had.
bool openSocket(RefHost::Daemon& daemon, RefHost::ServiceManager const& manager,
                std::string const& socketPath, bool& passedIn)
{
    try {
        int passed = manager.listeningSocket(socketPath);
        passedIn = passed >= 0;
        if (passedIn) {
            daemon.adopt(passed);
        } else {
            daemon.listen();
        }
        return true;
    } catch (std::runtime_error const& e) {
        complain(e.what());
        RH_LOG_ERROR("%s", e.what());
        return false;
    }
}

RefHost::DaemonSettings daemonSettings(RefHost::Options const& options,
                                       RefHost::SessionSettings const& sessions,
                                       RefHost::ServiceManager const& manager)
{
    RefHost::DaemonSettings settings;
    settings.socketPath = options.socketPath;
    settings.socketGroup = options.socketGroup;
    settings.rulesFile = options.rulesFile;
    settings.session = sessions;
    settings.serviceManager = &manager;
    settings.maxSessionsPerUser = options.maxSessionsPerUser;
    settings.maxPendingHellos = options.maxPendingHellos;
    settings.maxPendingHellosPerUser = options.maxPendingHellosPerUser;
    settings.memoryBudget = options.memoryBudget;
    settings.maxConnectionRate = options.maxConnectionRate;
    return settings;
}

// The daemon: the extension loaded once, sessions on the socket until
// SIGTERM or SIGINT, then the extension stopped and unloaded.
int runDaemon(RefHost::Options const& options, RefHost::FileDataStore& dataStore,
              RefHost::SecurityService& security, RefHost::SessionSettings const& sessions,
              int signalFd, RefHost::ServiceManager const& manager)
{
    return guarded([&] {
        RefHost::ExtensionHost host(dataStore, security);
        if (!loadExtension(host, extensionPath(options.extensionPath), dataStore)) {
            return 1;
        }
        int status = 0;
        {
            RefHost::Daemon daemon(host.endpoint(), security,
                                   daemonSettings(options, sessions, manager));
            bool passedIn = false;
            if (!openSocket(daemon, manager, options.socketPath, passedIn)) {
                host.unload();
                return 2;
            }
            startupRecord(options, daemon, passedIn, extensionPath(options.extensionPath),
                          dataStore.fileSystemOf().name);
            status = daemon.run(signalFd);
        }
        return unloadExtension(host, status);
    });
}

// One session on standard input and output, as the given user.
int runSingleSession(RefHost::Options const& options, RefHost::FileDataStore& dataStore,
                     RefHost::SecurityService& security, RefHost::SessionSettings settings,
                     std::string const& user)
{
    // Standard output carries the protocol alone: keep a descriptor of our
    // own for it and point descriptor 1 at standard error, so that a stray
    // write to stdout from any library cannot corrupt the message stream.
    int protocolOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (protocolOut < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        complain(std::string("cannot set up standard output: ") + std::strerror(errno));
        return 1;
    }
    int status = guarded([&] {
        RefHost::ExtensionHost host(dataStore, security);
        if (!loadExtension(host, extensionPath(options.extensionPath), dataStore)) {
            return 1;
        }
        settings.user = user;
        settings.sessionId = static_cast<std::uint32_t>(::getpid());
        RefHost::SessionRegistry registry;
        settings.registry = &registry;
        RefHost::Session session(STDIN_FILENO, protocolOut, host.endpoint(), security, settings);
        RefHost::SessionEnd end = session.run();
        bool failed = end == RefHost::SessionEnd::ProtocolFailure ||
                      end == RefHost::SessionEnd::IoFailure || end == RefHost::SessionEnd::Timeout;
        return unloadExtension(host, failed ? 1 : 0);
    });
    ::close(protocolOut);
    return status;
}

// The daemon takes SIGTERM, SIGINT and SIGHUP through a descriptor; they
// are blocked before any thread (the extension's included) exists, so
// every thread inherits the mask. -1 when that cannot be set up.
int signalDescriptor()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return -1;
    }
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
}

// --log-file, --audit-file and --log-target, then --log-level.
bool setUpLogging(RefHost::Options const& options, RefHost::ServiceManager const& manager)
{
    if (!options.logFile.empty() || !options.auditFile.empty() || options.logToJournal) {
        try {
            Kel::setLogSink(std::make_shared<Kel::FileSink>(
                options.logFile, options.auditFile,
                options.logToJournal && manager.stderrIsJournal()));
        } catch (std::exception const& e) {
            complain(e.what());
            return false;
        }
    }
    if (options.logLevel) {
        Kel::LoggingWrapper::instance()->set_level(*options.logLevel);
    }
    return true;
}

// The user of a single session: --user, else the effective uid's name;
// empty (and a line on standard error) when there is none.
std::string singleSessionUser(RefHost::Options const& options)
{
    if (!options.user.empty()) {
        return options.user;
    }
    struct passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr || *entry->pw_name == '\0') {
        complain("no user name for uid " + std::to_string(::geteuid()) + "; use --user");
        return std::string();
    }
    return entry->pw_name;
}

// The services the extension is given and the modules served.
struct Services {
    std::unique_ptr<RefHost::FileDataStore> dataStore;
    std::unique_ptr<RefHost::SecurityService> security;
    std::unique_ptr<RefHost::SchemaStore> schemas;
};

bool loadServices(RefHost::Options const& options, Services& services)
{
    try {
        services.schemas = std::make_unique<RefHost::SchemaStore>(
            RefHost::SchemaStore::load(yangDir(options.yangDir)));
        services.dataStore = std::make_unique<RefHost::FileDataStore>(options.datastoreDir);
        services.dataStore->setNewFileMode(options.newFileMode);
        services.security = std::make_unique<RefHost::SecurityService>(
            RefHost::AccessRules::load(options.rulesFile));
        return true;
    } catch (std::exception const& e) {
        complain(e.what());
        RH_LOG_ERROR("%s", e.what());
        return false;
    }
}

// What every session gets; the user and the session-id are its own.
RefHost::SessionSettings sessionSettings(RefHost::Options const& options,
                                         RefHost::SchemaStore const* schemas)
{
    RefHost::SessionSettings sessions;
    sessions.maxMessageSize = options.maxMessageSize;
    sessions.maxDepth = options.maxDepth;
    sessions.schemas = schemas;
    sessions.helloTimeout = std::chrono::seconds(options.helloTimeout);
    sessions.idleTimeout = std::chrono::seconds(options.idleTimeout);
    sessions.writeTimeout = std::chrono::seconds(options.writeTimeout);
    sessions.messageTimeout = std::chrono::seconds(options.messageTimeout);
    sessions.minRate = options.minRate;
    return sessions;
}

// The daemon or a single session, once the command line is good and the
// process is set up.
int serve(RefHost::Options const& options, RefHost::ServiceManager const& manager)
{
    int signalFd = -1;
    if (options.daemon && (signalFd = signalDescriptor()) < 0) {
        complain(std::string("cannot set up signal handling: ") + std::strerror(errno));
        return 1;
    }
    if (!setUpLogging(options, manager)) {
        return 2;
    }
    std::string user;
    if (!options.daemon && (user = singleSessionUser(options)).empty()) {
        return 2;
    }
    Services services;
    if (!loadServices(options, services)) {
        return 2;
    }
    RefHost::SessionSettings sessions = sessionSettings(options, services.schemas.get());
    sessions.dataStore = services.dataStore.get();
    if (options.daemon) {
        return runDaemon(options, *services.dataStore, *services.security, sessions, signalFd,
                         manager);
    }
    return runSingleSession(options, *services.dataStore, *services.security, sessions, user);
}

} // namespace

int main(int argc, char** argv)
{
    // Blocks of 128 KiB and more (a message, expat's buffer and pools for
    // a big one) are mapped for themselves and unmapped when freed. glibc
    // would otherwise raise that threshold after freeing a big block and
    // take the next big ones from the heap, where a grown block is copied
    // and freed memory stays resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string error;
    std::optional<RefHost::Options> parsed = RefHost::parseOptions(arguments, error);
    if (!parsed) {
        complain(error);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
        return 2;
    }
    RefHost::Options const& options = *parsed;
    if (options.help) {
        std::fputs(RefHost::usageText(kProgram, extensionPath(""), yangDir("")).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", kProgram, NCX_VERSION);
        return 0;
    }
    if (!options.checkRulesFile.empty()) {
        return checkRules(options.checkRulesFile);
    }
    // Taken from the environment before any thread exists.
    RefHost::ServiceManager const manager = RefHost::ServiceManager::fromEnvironment();
    // A client that goes away must not kill us in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit ends a copy with EFBIG ("file too large"), not the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (options.relay) {
        return RefHost::runRelay(options.socketPath, STDIN_FILENO, STDOUT_FILENO,
                                 std::chrono::seconds(options.writeTimeout),
                                 yangDir(options.yangDir),
                                 std::chrono::seconds(options.helloTimeout));
    }
    return serve(options, manager);
}
