// Hostile requests through the execute entry of the dlopen'ed extension, as a
// remote client could send them: entity expansion, external entities and
// DTDs naming local files, extreme nesting and sizes, bytes that are not
// text. Each gets its answer (the rule's rpc-error, "Malformed XML" when the
// parser refuses the text, or <ok/> where the rules accept it), and the next
// ordinary request is served as usual. The content of local files named by
// a request never shows in a reply, a log or trace record, or a data store
// call. After each, the extension holds no more heap than before it, and
// while it answers no more than POCO's own parse of the text holds.
#include "ExtensionFixture.h"
#include "HostileRequests.h"
#include "LiveHeap.h"
#include "ParserWiring.h"

#include <KelLogSink.h>
#include <host/KelLoggingWrapper.h>

#include <Poco/Exception.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ncx::test {
namespace {

using namespace ncx::hardening;

/// Two local files whose content carries a secret a client must never learn:
/// an external parsed entity and a DTD, both of which would, if the parser
/// read them, turn a delete into an error reply that names the secret.
class SecretFiles {
public:
    SecretFiles()
    {
        std::random_device random;
        secret = "ncx-secret-" + std::to_string(random()) + "-" + std::to_string(random());
        entityPath = write("<target><" + secret + "/></target>");
        dtdPath = write("<!ENTITY leak \"<target><" + secret + "/></target>\">\n");
    }
    ~SecretFiles()
    {
        std::remove(entityPath.c_str());
        std::remove(dtdPath.c_str());
    }
    SecretFiles(SecretFiles const&) = delete;
    SecretFiles& operator=(SecretFiles const&) = delete;

    std::string secret;
    std::string entityPath;
    std::string dtdPath;

private:
    static std::string write(std::string const& content)
    {
        char const* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                              "/ncx-hostile-XXXXXX";
        int const fd = mkstemp(pattern.data());
        if (fd < 0 || ::write(fd, content.data(), content.size()) !=
                          static_cast<ssize_t>(content.size())) {
            throw std::runtime_error("cannot write " + pattern);
        }
        ::close(fd);
        return pattern;
    }
};

SecretFiles& secretFiles()
{
    static SecretFiles files;
    return files;
}

/// "ok" for <ok/>, otherwise the rpc-error's tag, message and info.
struct Expected {
    std::string tag;
    std::string message;
    std::string info;
};

Expected const kOk{"ok", "", ""};
Expected const kMalformed{"bad-element", "Malformed XML", ""};

std::string bad(std::string const& name)
{
    return "<bad-element>" + name + "</bad-element>";
}

struct HostileCase {
    std::string name;
    std::string (*make)(SecretFiles const&); // built when the case runs
    Expected expected;
};

void PrintTo(HostileCase const& c, std::ostream* out)
{
    *out << c.name;
}

std::string deleteWithEntity(std::string const& prolog)
{
    return prolog + "<delete-config xmlns=\"" + kBase + "\">&leak;</delete-config>";
}

/// An ordinary copy with one element inside <running> carrying as many
/// prefixed attributes as fit in `bytes` of request: of all shapes, what
/// grows the parser's tables the most per byte.
std::string prefixedAttributes(std::size_t bytes)
{
    std::string element = "<a xmlns:p=\"urn:x\"";
    for (std::size_t i = 0;; ++i) {
        std::string const attribute = " p:a" + std::to_string(i) + "=\"v\"";
        if (copyWith(element + attribute + "/>").size() > bytes) {
            break;
        }
        element += attribute;
    }
    return copyWith(element + "/>");
}

std::vector<HostileCase> hostileCases()
{
    std::string const longNameText(1 << 20, 'n');
    return {
        // Entity expansion: expat's own amplification limit (100 times the
        // input, once more than 8 MiB were expanded) stops the first two.
        {"BillionLaughs", [](SecretFiles const&) { return billionLaughs(); }, kMalformed},
        {"QuadraticBlowup", [](SecretFiles const&) { return quadraticBlowup(); }, kMalformed},
        // Harmless in size, but deep: Debian's expat before 2.5.0-1+deb12u5
        // (CVE-2024-8176) overflows the stack on it. The rules ignore the
        // text it makes.
        {"EntityChainOf100000", [](SecretFiles const&) { return entityChain(100000); }, kOk},
        {"RecursiveEntity",
         [](SecretFiles const&) {
             return copyWith("&a;", "<!DOCTYPE copy-config [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]>");
         },
         kMalformed},

        // Local files: external entities are not read, so a reference to
        // one is an error; an external DTD or parameter entity is not read
        // either, and what it would have declared is skipped.
        {"ExternalEntityNamingLocalFile",
         [](SecretFiles const& f) {
             return deleteWithEntity("<!DOCTYPE delete-config [<!ENTITY leak SYSTEM \"file://" +
                                     f.entityPath + "\">]>");
         },
         kMalformed},
        {"ExternalEntityByPlainPath",
         [](SecretFiles const& f) {
             return deleteWithEntity("<!DOCTYPE delete-config [<!ENTITY leak SYSTEM \"" +
                                     f.entityPath + "\">]>");
         },
         kMalformed},
        {"ExternalEntityInAttribute",
         [](SecretFiles const& f) {
             return "<!DOCTYPE copy-config [<!ENTITY leak SYSTEM \"file://" + f.entityPath +
                    "\">]><copy-config xmlns=\"" + kBase +
                    "\"><target><startup/></target><source><running a=\"&leak;\"/></source>"
                    "</copy-config>";
         },
         kMalformed},
        {"ExternalDtdNamingLocalFile",
         [](SecretFiles const& f) {
             return deleteWithEntity("<!DOCTYPE delete-config SYSTEM \"file://" + f.dtdPath + "\">");
         },
         {"missing-element", "", bad("target")}},
        {"ExternalParameterEntityNamingLocalFile",
         [](SecretFiles const& f) {
             return deleteWithEntity("<!DOCTYPE delete-config [<!ENTITY % ext SYSTEM \"file://" +
                                     f.dtdPath + "\"> %ext;]>");
         },
         {"missing-element", "", bad("target")}},

        // Size and shape.
        {"MillionDeepNestingInStartup", [](SecretFiles const&) { return deepNesting(1000000); },
         kOk},
        {"FiftyMegabytesOfTextInRunning",
         [](SecretFiles const&) { return bigText(50u << 20); }, kOk},
        {"TenMegabyteAttributeValue",
         [](SecretFiles const&) { return bigAttribute(10u << 20); }, kOk},
        {"HundredThousandAttributes",
         [](SecretFiles const&) { return manyAttributes(100000); }, kOk},
        {"MillionSiblingsAfterTheParameters",
         [](SecretFiles const&) { return manySiblings(1000000); },
         {"unknown-element", "", bad("filter")}},
        {"MegabyteOperationName", [](SecretFiles const&) { return longName(1 << 20); },
         {"operation-not-supported", longNameText + " is not supported", ""}},
        // The shapes that cost memory without bound when every element was
        // stored, at a few megabytes each: the rules read none of it.
        {"HalfMillionSiblingsInRunning",
         [](SecretFiles const&) { return siblingsInRunning(500000); }, kOk},
        {"ThreeHundredThousandLevelsInRunning",
         [](SecretFiles const&) { return nestedInRunning(300000); }, kOk},
        {"HundredFiftyThousandAttributesInRunning",
         [](SecretFiles const&) { return attributesInRunning(150000); }, kOk},
        {"HundredThousandDeclarationsInRunning",
         [](SecretFiles const&) { return declarationsInRunning(100000); }, kOk},
        {"FiftyThousandAttributesAndDeclarationsOnTheOperation",
         [](SecretFiles const&) { return attributesOnOperation(50000); }, kOk},
        {"TwoMegabyteNameInRunning", [](SecretFiles const&) { return nameInRunning(2u << 20); },
         kOk},
        // A long name or namespace where the rules do not look: the fourth
        // parameter (the third is already refused), the namespace of a
        // configuration.
        {"TwoMegabyteNameOfTheFourthParameter",
         [](SecretFiles const&) {
             return "<copy-config xmlns=\"" + kBase +
                    "\"><target><startup/></target><source><running/></source><filter/><" +
                    std::string(2u << 20, 'n') + "/></copy-config>";
         },
         {"unknown-element", "", bad("filter")}},
        {"TwoMegabyteNamespaceOfTheTarget",
         [](SecretFiles const&) {
             return "<copy-config xmlns=\"" + kBase + "\"><target><startup xmlns=\"urn:" +
                    std::string(2u << 20, 'u') +
                    "\"/></target><source><running/></source></copy-config>";
         },
         kOk},

        // A short text whose entities make a 1 MB attribute value: under
        // expat's amplification limit, which starts at 8 MiB.
        {"MegabyteAttributeFromEntities",
         [](SecretFiles const&) {
             std::string dtd = "<!DOCTYPE copy-config [<!ENTITY e0 \"xxxxxxxxxx\">";
             for (int level = 1; level <= 5; ++level) {
                 dtd += "<!ENTITY e" + std::to_string(level) + " \"";
                 for (int i = 0; i < 10; ++i) {
                     dtd += "&e" + std::to_string(level - 1) + ";";
                 }
                 dtd += "\">";
             }
             return dtd + "]><copy-config xmlns=\"" + kBase +
                    "\"><target><startup/></target><source><running a=\"&e5;\"/></source>"
                    "</copy-config>";
         },
         kOk},
        // The longest request after which the parser is kept for the next
        // one, and one a little longer.
        {"KilobyteOfPrefixedAttributes",
         [](SecretFiles const&) { return prefixedAttributes(1024); }, kOk},
        {"FourKilobytesOfPrefixedAttributes",
         [](SecretFiles const&) { return prefixedAttributes(4096); }, kOk},
        // The most that the reference host lets through from a namespace
        // of the longest URI it accepts: names of 32 MiB from 2 MiB.
        {"ElementsInALongNamespaceAtTheHostsLimit",
         [](SecretFiles const&) { return longNamespaceAtTheLimit(8000); }, kOk},

        // Bytes that are not text. The agent hands over a C string: it ends
        // at the first NUL byte.
        {"NulByteInsideTheRequest",
         [](SecretFiles const&) {
             std::string text = ordinaryCopy();
             text.insert(text.find("<source>"), 1, '\0');
             return text;
         },
         kMalformed},
        {"NulByteAfterTheRequest",
         [](SecretFiles const&) {
             return ordinaryCopy() + std::string(1, '\0') + "<junk that is never seen";
         },
         kOk},
        {"InvalidUtf8InText", [](SecretFiles const&) { return copyWith("ok \xC3\x28 no"); },
         kMalformed},
        {"InvalidUtf8InName",
         [](SecretFiles const&) { return std::string("<copy-config\xFF\xFE/>"); }, kMalformed},
        {"OverlongUtf8", [](SecretFiles const&) { return copyWith("\xC0\xAF"); }, kMalformed},
        {"Utf8EncodedSurrogate", [](SecretFiles const&) { return copyWith("\xED\xA0\x80"); },
         kMalformed},
        {"TruncatedUtf8AtTheEnd",
         [](SecretFiles const&) { return ordinaryCopy() + "\xE2\x82"; }, kMalformed},
        {"ControlCharacter", [](SecretFiles const&) { return copyWith("\x01"); }, kMalformed},
        {"CharacterReferenceToNul", [](SecretFiles const&) { return copyWith("&#0;"); },
         kMalformed},

        // Encodings.
        {"Utf16DeclaredForSingleByteText",
         [](SecretFiles const&) {
             return copyWith("", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
         },
         kMalformed},
        {"Utf16EncodedText",
         [](SecretFiles const&) {
             // UTF-16LE with its byte order mark: the C string ends after
             // the first character.
             std::string text("\xFF\xFE", 2);
             for (char c : ordinaryCopy()) {
                 text += c;
                 text += '\0';
             }
             return text;
         },
         kMalformed},
        {"UnknownEncodingDeclared",
         [](SecretFiles const&) {
             return copyWith("", "<?xml version=\"1.0\" encoding=\"x-ncx-unknown\"?>");
         },
         kMalformed},
        {"SingleByteEncodingKnownToPoco",
         [](SecretFiles const&) {
             return copyWith("caf\xE9 \x80", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>");
         },
         kOk},

        // Before the root.
        {"CommentBeforeTheRoot",
         [](SecretFiles const&) { return "<!-- a comment -->\n" + ordinaryCopy(); }, kOk},
        {"ProcessingInstructionBeforeTheRoot",
         [](SecretFiles const&) { return "<?ncx do-something?>" + ordinaryCopy(); }, kOk},
        {"XmlDeclarationAfterAComment",
         [](SecretFiles const&) {
             return "<!-- c --><?xml version=\"1.0\"?>" + ordinaryCopy();
         },
         kMalformed},

        // Nothing at all.
        {"EmptyText", [](SecretFiles const&) { return std::string(); }, kMalformed},
        {"OnlyWhitespace", [](SecretFiles const&) { return std::string(" \n\t "); }, kMalformed},
    };
}

class HostileRequest : public ExtensionTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    /// Every text the extension gave away: replies, every log, trace and
    /// audit record, every field of every service call.
    void expectSecretNowhere(std::vector<std::string> const& replies)
    {
        std::string const& secret = secretFiles().secret;
        for (std::string const& reply : replies) {
            EXPECT_EQ(reply.find(secret), std::string::npos) << "in a reply";
        }
        for (Kel::LogRecord const& record : sink->records()) {
            for (std::string const* field :
                 {&record.text, &record.prefix, &record.function, &record.file}) {
                EXPECT_EQ(field->find(secret), std::string::npos) << "in a record";
            }
        }
        for (HostCall const& call : host.calls()) {
            for (std::string const* field : {&call.what, &call.text, &call.requester}) {
                EXPECT_EQ(field->find(secret), std::string::npos) << "in a service call";
            }
        }
    }
};

TEST_P(HostileRequest, IsAnsweredAndTheNextRequestIsServed)
{
    HostileCase const& c = GetParam();
    KelNetconfExtensionsApi_1* api = ready();
    // Every trace on: the traces carry the request text, and are searched
    // for the secret like everything else.
    Kel::LoggingWrapper::instance()->set_level(9);

    std::vector<std::string> replies;
    {
        std::string text = c.make(secretFiles());
        FakeRequest request;
        EXPECT_EQ(api->execute(text.c_str(), request.context()), 0);
        replies = request.replies();
    }
    ASSERT_EQ(replies.size(), 1u);
    std::vector<std::string> const calls = serviceCalls();
    if (c.expected.tag == "ok") {
        EXPECT_EQ(replies[0], "<ok/>\n");
        EXPECT_EQ(calls, (std::vector<std::string>{
                                      "isAuthorized :netconf:regexp:copy-config",
                                      "copyConfig alice 1 2"}));
    } else {
        RpcError const error = parseRpcError(replies[0]);
        EXPECT_EQ(error.type, "protocol");
        EXPECT_EQ(error.tag, c.expected.tag);
        // Compared by size first: a mismatch of a megabyte message is not
        // printed whole.
        EXPECT_EQ(error.message.size(), c.expected.message.size());
        EXPECT_TRUE(error.message == c.expected.message);
        EXPECT_EQ(error.info, c.expected.info);
        EXPECT_TRUE(calls.empty());
    }
    expectSecretNowhere(replies);
    expectTraceServiceCopies();

    // The next ordinary request is served as if nothing had happened.
    FakeRequest next;
    EXPECT_EQ(api->execute(ordinaryCopy().c_str(), next.context()), 0);
    EXPECT_EQ(next.replies(), std::vector<std::string>{"<ok/>\n"});
}

/// A request context that takes the live heap when the reply arrives, and
/// allocates nothing itself.
class MeasuredRequest {
public:
    MeasuredRequest()
    {
        _context.requesterId = 7;
        _context.agentSession = nullptr;
        _context.requesterName = "alice";
        _context.agentRequest = this;
        _context.securityHandle = 0x1234567890abcdefULL;
        _context.sendReply = &MeasuredRequest::sendReply;
    }
    MeasuredRequest(MeasuredRequest const&) = delete;
    MeasuredRequest& operator=(MeasuredRequest const&) = delete;

    KelNetconfApiContext_1* context() { return &_context; }

    int replies = 0;
    std::size_t replyBytes = 0;
    std::int64_t heapAtReply = 0;

private:
    static int sendReply(KelNetconfApiContext_1* context, char const* text)
    {
        auto* self = static_cast<MeasuredRequest*>(context->agentRequest);
        self->heapAtReply = liveHeapBytes();
        ++self->replies;
        self->replyBytes = text == nullptr ? 0 : std::strlen(text);
        return 0;
    }

    KelNetconfApiContext_1 _context;
};

/// The room allowed beside the heap a request must leave as it found it:
/// the few spare nodes and short strings kept for the next request, a
/// service call recorded by the fake host.
constexpr std::int64_t kIdleSlack = 64 * 1024;

/// Live heap held by a parser wired like the extension's after it parsed
/// text (it keeps expat's parser and its namespace handling until its next
/// parse), measured from after a parse of a small text.
std::int64_t pocoHolds(std::string const& text)
{
    ncx::test::IgnoringHandler handler;
    Poco::XML::SAXParser parser;
    wireLikeTheExtension(parser, handler, handler);
    parser.parseString(ordinaryCopy());
    std::int64_t const before = liveHeapBytes();
    try {
        parser.parseMemoryNP(text.c_str(), std::strlen(text.c_str()));
    } catch (Poco::Exception const&) {
        // Refused like the extension's: what it held then counts.
    }
    return liveHeapBytes() - before;
}

// The live heap of the process (every arena) taken on this thread, the only
// one: after the request the extension holds what it held before it; while
// it sends the reply, what it stored of the request adds nothing beyond
// what POCO's own parse holds at that point (where the reply is short: a
// long reply is the request's name, copied into the error and its text).
// The second shows what the extension's retention stores: a deeper level,
// a fourth child, text, attributes or namespaces would add megabytes.
TEST_P(HostileRequest, LeavesTheHeapAsItFoundIt)
{
    if (!liveHeapMeasurable()) {
        GTEST_SKIP() << "the sanitizer's allocator replaces glibc's: no live heap to read";
    }
    HostileCase const& c = GetParam();
    KelNetconfExtensionsApi_1* api = ready();
    // Records would be kept by the capture sink and counted.
    Kel::setLogSink(std::make_shared<Kel::DiscardSink>());
    std::string const text = c.make(secretFiles());
    std::int64_t const poco = pocoHolds(text);
    std::string const small = ordinaryCopy();
    {
        MeasuredRequest warm;
        ASSERT_EQ(api->execute(small.c_str(), warm.context()), 0);
    }
    host.clearCalls();

    MeasuredRequest request;
    std::int64_t const before = liveHeapBytes();
    EXPECT_EQ(api->execute(text.c_str(), request.context()), 0);
    std::int64_t const heldAfter = liveHeapBytes() - before;
    ASSERT_EQ(request.replies, 1);
    std::int64_t const heldAtReply = request.heapAtReply - before;
    std::printf("[ heap     ] held after %lld bytes, at the reply %lld, POCO's parse %lld\n",
                static_cast<long long>(heldAfter), static_cast<long long>(heldAtReply),
                static_cast<long long>(poco));
    EXPECT_LE(heldAfter, kIdleSlack);
    EXPECT_GE(heldAfter, -kIdleSlack);
    if (request.replyBytes < 1024) {
        EXPECT_LE(heldAtReply, poco + kIdleSlack);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileRequest, ::testing::ValuesIn(hostileCases()),
                         [](::testing::TestParamInfo<HostileCase> const& param) {
                             return param.param.name;
                         });

// Several agent threads at once, each sending the small hostile requests
// and ordinary ones in turn: every request gets its own expected answer,
// whatever the others sent just before (built with the thread sanitizer in
// CI, with the parser's work serialised by the extension's request lock).
using HostileConcurrency = ExtensionTest;

TEST_F(HostileConcurrency, ManyClientsMixHostileAndOrdinaryRequests)
{
    struct Sendable {
        std::string text;
        Expected expected;
    };
    std::vector<Sendable> sendables;
    for (HostileCase const& c : hostileCases()) {
        std::string text = c.make(secretFiles());
        if (text.size() < 64 * 1024) {
            sendables.push_back({std::move(text), c.expected});
        }
        sendables.push_back({ordinaryCopy(), kOk});
    }
    KelNetconfExtensionsApi_1* api = ready();

    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < sendables.size() * kRounds; ++i) {
                Sendable const& s = sendables[(i + static_cast<std::size_t>(t) * 7) %
                                              sendables.size()];
                FakeRequest request("client", t);
                int const result = api->execute(s.text.c_str(), request.context());
                if (result != 0 || request.replies().size() != 1) {
                    wrong.fetch_add(1);
                    continue;
                }
                std::string const& reply = request.replies()[0];
                bool right = false;
                if (s.expected.tag == "ok") {
                    right = reply == "<ok/>\n";
                } else {
                    try {
                        RpcError const error = parseRpcError(reply);
                        right = error.tag == s.expected.tag &&
                                error.message == s.expected.message &&
                                error.info == s.expected.info;
                    } catch (std::exception const&) {
                        right = false;
                    }
                }
                if (!right) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(host.overlaps(), 0);
}

} // namespace
} // namespace ncx::test
