// KelNetconfAgent::Error: names, rendering as an RFC 6241 rpc-error (checked
// with a namespace-aware XML parser and against golden texts), and the
// Poco::Exception behaviour.
#include <host/KelNetconfAgentError.h>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Node.h>
#include <Poco/SAX/XMLReader.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using KelNetconfAgent::ApplicError;
using KelNetconfAgent::Error;
using KelNetconfAgent::ErrorSeverity;
using KelNetconfAgent::ErrorTag;
using KelNetconfAgent::ErrorType;
using KelNetconfAgent::ProtocolError;

// Namespace that the rendered root and each direct child element must carry; childNames checks
// every child against it, and getChildElementNS uses it to find the element inside error-info.
std::string const baseNs = "urn:ietf:params:xml:ns:netconf:base:1.0";
// Fixed namespace of the xml prefix, so xml:lang is read back with getAttributeNS(xmlNs, "lang")
// rather than by its prefixed name.
std::string const xmlNs = "http://www.w3.org/XML/1998/namespace";

// One tag with the exact element text expected for it, shared by the parameterised suite and by
// the loop in ApplicAndProtocolErrorDifferOnlyInType.
struct TagCase {
    ErrorTag tag;
    char const* name;
};

// GoogleTest finds this by argument-dependent lookup and prints the case as its tag name instead
// of a byte dump.
void PrintTo(TagCase const& c, std::ostream* os)
{
    *os << c.name;
}

// Twenty tags with their expected wire names; a tag left out of this table is not checked by the
// per-tag rendering test.
TagCase const tagCases[] = {
    {ErrorTag::InUse, "in-use"},
    {ErrorTag::InvalidValue, "invalid-value"},
    {ErrorTag::TooBig, "too-big"},
    {ErrorTag::MissingAttribute, "missing-attribute"},
    {ErrorTag::BadAttribute, "bad-attribute"},
    {ErrorTag::UnknownAttribute, "unknown-attribute"},
    {ErrorTag::MissingElement, "missing-element"},
    {ErrorTag::BadElement, "bad-element"},
    {ErrorTag::UnknownElement, "unknown-element"},
    {ErrorTag::UnknownNamespace, "unknown-namespace"},
    {ErrorTag::AccessDenied, "access-denied"},
    {ErrorTag::LockDenied, "lock-denied"},
    {ErrorTag::ResourceDenied, "resource-denied"},
    {ErrorTag::RollbackFailed, "rollback-failed"},
    {ErrorTag::DataExists, "data-exists"},
    {ErrorTag::DataMissing, "data-missing"},
    {ErrorTag::OperationNotSupported, "operation-not-supported"},
    {ErrorTag::OperationFailed, "operation-failed"},
    {ErrorTag::PartialOperation, "partial-operation"},
    {ErrorTag::MalformedMessage, "malformed-message"},
};

// The rendered text, parsed with namespaces on.
struct Parsed {
    // Owns the parsed document; root and children point into it and stay valid only while this
    // AutoPtr holds it.
    Poco::AutoPtr<Poco::XML::Document> document;
    // Null until parse fills it; parse dereferences the document element without a check, so the
    // text must have one.
    Poco::XML::Element* root = nullptr;
    std::vector<Poco::XML::Element*> children; // element children, in order
};

// Parses text that must be well-formed; Poco's DOMParser throws on malformed input, which fails
// the calling test.
Parsed parse(std::string const& text)
{
    Poco::XML::DOMParser parser;
    // With namespaces on, localName and namespaceURI are filled in, which is what lets the tests
    // compare children by (namespace, local name) instead of by the literal prefixed tag.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    Parsed parsed;
    parsed.document = parser.parseString(text);
    parsed.root = parsed.document->documentElement();
    // Walks only the root's direct children; nested elements such as the bad-element inside
    // error-info are not added here.
    for (Poco::XML::Node* node = parsed.root->firstChild(); node != nullptr;
         node = node->nextSibling()) {
        // Skips the whitespace text nodes that the two-space indentation and line feeds put
        // between elements, so children[i] is the i-th element.
        if (node->nodeType() == Poco::XML::Node::ELEMENT_NODE) {
            parsed.children.push_back(static_cast<Poco::XML::Element*>(node));
        }
    }
    // The AutoPtr travels with the returned struct, so root and children keep pointing into a live
    // document.
    return parsed;
}

// Checks the namespace of each child as a side effect, naming the offending child in the failure,
// and returns the local names in document order for comparison with an expected list.
std::vector<std::string> childNames(Parsed const& parsed)
{
    std::vector<std::string> names;
    for (Poco::XML::Element* child : parsed.children) {
        EXPECT_EQ(child->namespaceURI(), baseNs) << child->localName();
        names.push_back(child->localName());
    }
    return names;
}

class HostRpcErrorRendering : public testing::TestWithParam<TagCase> {};

TEST_P(HostRpcErrorRendering, ParsesAsRpcErrorWithEveryPart)
{
    // Holds every XML special character and the CDATA end marker, so the test only passes if the
    // renderer escapes all of them and the parser hands back the original text.
    std::string const message = "bad <value> & \"quoted\" 'too' ]]>";
    ProtocolError error(GetParam().tag, message, "<bad-element>target</bad-element>", "en");
    std::string const text = error.displayTextWithIndent();
    ASSERT_FALSE(text.empty());
    // Every rendering ends with a line feed after the closing tag, as the golden texts also show.
    EXPECT_EQ(text.back(), '\n');

    Parsed parsed = parse(text);
    EXPECT_EQ(parsed.root->localName(), "rpc-error");
    EXPECT_EQ(parsed.root->namespaceURI(), baseNs);
    // ASSERT rather than EXPECT, because the indexed reads below would run past children if the
    // count were wrong.
    ASSERT_EQ(childNames(parsed),
              (std::vector<std::string>{"error-type", "error-tag", "error-severity",
                                        "error-message", "error-info"}));
    EXPECT_EQ(parsed.children[0]->innerText(), "protocol");
    EXPECT_EQ(parsed.children[1]->innerText(), GetParam().name);
    EXPECT_EQ(parsed.children[2]->innerText(), "error");
    EXPECT_EQ(parsed.children[3]->innerText(), message);
    // xml:lang is read by namespace, so the check holds whatever prefix handling the parser
    // applies.
    EXPECT_EQ(parsed.children[3]->getAttributeNS(xmlNs, "lang"), "en");

    Poco::XML::Element* info = parsed.children[4];
    Poco::XML::Element* badElement = info->getChildElementNS(baseNs, "bad-element");
    ASSERT_NE(badElement, nullptr);
    EXPECT_EQ(badElement->innerText(), "target");
    // The name function and the rendered error-tag must agree for each tag.
    EXPECT_EQ(KelNetconfAgent::errorTagName(GetParam().tag), std::string(GetParam().name));
}

// GoogleTest parameter names may hold only letters, digits and underscores, so the generator maps
// each '-' to '_': "in-use" becomes in_use, "operation-not-supported" becomes
// operation_not_supported.
INSTANTIATE_TEST_SUITE_P(EveryTag, HostRpcErrorRendering, testing::ValuesIn(tagCases),
                         [](testing::TestParamInfo<TagCase> const& tagInfo) {
                             std::string name;
                             for (char const* c = tagInfo.param.name; *c != '\0'; ++c) {
                                 name += *c == '-' ? '_' : *c;
                             }
                             return name;
                         });

TEST(HostRpcErrorGolden, ProtocolErrorWithMessageAndInfo)
{
    ProtocolError error(ErrorTag::BadElement, "Malformed XML", "<bad-element>target</bad-element>",
                        "en");
    // Exact layout: the default namespace is declared on the root only, each child is indented by
    // two spaces, and error-info keeps the info markup on one line.
    EXPECT_EQ(error.displayTextWithIndent(),
              "<rpc-error xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
              "  <error-type>protocol</error-type>\n"
              "  <error-tag>bad-element</error-tag>\n"
              "  <error-severity>error</error-severity>\n"
              "  <error-message xml:lang=\"en\">Malformed XML</error-message>\n"
              "  <error-info><bad-element>target</bad-element></error-info>\n"
              "</rpc-error>\n");
}

// The access-denied error of the authorization step: no message, no info.
TEST(HostRpcErrorGolden, EmptyMessageAndInfoGiveNeitherElement)
{
    // With an empty message and empty info both optional elements are left out, leaving only the
    // three mandatory ones.
    ProtocolError error(ErrorTag::AccessDenied, "", "", "en");
    std::string const text = error.displayTextWithIndent();
    EXPECT_EQ(text,
              "<rpc-error xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n"
              "  <error-type>protocol</error-type>\n"
              "  <error-tag>access-denied</error-tag>\n"
              "  <error-severity>error</error-severity>\n"
              "</rpc-error>\n");
    // Parsing again confirms that the namespace of the three remaining children comes from the
    // root's default declaration.
    EXPECT_EQ(childNames(parse(text)),
              (std::vector<std::string>{"error-type", "error-tag", "error-severity"}));
}

TEST(HostRpcErrorRenderingRules, EmptyInfoGivesNoErrorInfo)
{
    // Empty info alone drops error-info, while a non-empty message still yields error-message as
    // the fourth child.
    ApplicError error(ErrorTag::OperationFailed, "Operation failed due to input/output error.", "",
                      "en");
    Parsed parsed = parse(error.displayTextWithIndent());
    ASSERT_EQ(childNames(parsed), (std::vector<std::string>{"error-type", "error-tag",
                                                            "error-severity", "error-message"}));
    EXPECT_EQ(parsed.children[3]->innerText(), "Operation failed due to input/output error.");
}

TEST(HostRpcErrorRenderingRules, EmptyMessageWithInfoGivesNoErrorMessage)
{
    ProtocolError error(ErrorTag::MissingElement, "", "<bad-element>source</bad-element>", "en");
    EXPECT_EQ(childNames(parse(error.displayTextWithIndent())),
              (std::vector<std::string>{"error-type", "error-tag", "error-severity", "error-info"}));
}

TEST(HostRpcErrorRenderingRules, EmptyLanguageGivesNoLangAttribute)
{
    // With an empty language string, error-message is written without an xml:lang attribute; the
    // find checks the exact bare start tag.
    ProtocolError error(ErrorTag::InvalidValue, "x", "", "");
    std::string const text = error.displayTextWithIndent();
    // The failure message prints the whole rendering for diagnosis.
    EXPECT_NE(text.find("  <error-message>x</error-message>\n"), std::string::npos) << text;
    EXPECT_FALSE(parse(text).children[3]->hasAttributeNS(xmlNs, "lang"));
}

TEST(HostRpcErrorRenderingRules, LanguageIsAttributeEscaped)
{
    // Holds a quote, angle brackets, an apostrophe and an ampersand; unless each is escaped inside
    // the attribute value, the text would close the attribute or add markup.
    std::string const language = "en\"><x a='1'&";
    ProtocolError error(ErrorTag::InvalidValue, "x", "", language);
    Parsed parsed = parse(error.displayTextWithIndent());
    // Exactly four children shows that the language text opened no extra element.
    ASSERT_EQ(parsed.children.size(), 4u);
    EXPECT_EQ(parsed.children[3]->getAttributeNS(xmlNs, "lang"), language);
}

// Characters that XML 1.0 cannot carry must not make the reply ill-formed;
// tab, line feed and carriage return come back unchanged.
TEST(HostRpcErrorRenderingRules, ControlCharactersKeepTheTextWellFormed)
{
    // The literal is split after \x01 and \x1b because a hex escape would otherwise also consume
    // the following 'e' or 'f', which are hex digits.
    ProtocolError error(ErrorTag::InvalidValue, "a\tb\nc\rd\x01" "e\x1b" "f", "", "en");
    Parsed parsed = parse(error.displayTextWithIndent());
    ASSERT_EQ(parsed.children.size(), 4u);
    // Tab, line feed and carriage return survive; a literal carriage return would be turned into a
    // line feed by XML end-of-line handling, so it must be carried in a form that survives
    // parsing. \x01 and \x1b each come back as the same three-byte replacement.
    EXPECT_EQ(parsed.children[3]->innerText(), "a\tb\nc\rd\xEF\xBF\xBD" "e\xEF\xBF\xBD" "f");
}

TEST(HostRpcErrorRenderingRules, ApplicAndProtocolErrorDifferOnlyInType)
{
    // Runs over every tag in the table within one test, not as separate parameterised cases.
    for (TagCase const& tagCase : tagCases) {
        ApplicError applic(tagCase.tag, "m <&>", "<x/>", "en");
        ProtocolError protocol(tagCase.tag, "m <&>", "<x/>", "en");
        std::string applicText = applic.displayTextWithIndent();
        std::string const protocolText = protocol.displayTextWithIndent();
        std::string const applicType = "<error-type>application</error-type>";
        std::size_t at = applicText.find(applicType);
        ASSERT_NE(at, std::string::npos) << applicText;
        // Swapping in the protocol type text makes the two renderings identical if type is the
        // only difference.
        applicText.replace(at, applicType.size(), "<error-type>protocol</error-type>");
        EXPECT_EQ(applicText, protocolText) << tagCase.name;
        EXPECT_EQ(applic.type(), ErrorType::Application);
        EXPECT_EQ(protocol.type(), ErrorType::Protocol);
        EXPECT_EQ(applic.severity(), ErrorSeverity::Error);
        // The ApplicError shorthand yields severity Error and does not ask for the session to be
        // closed.
        EXPECT_FALSE(applic.closeSession());
    }
}

TEST(HostRpcErrorNames, TypesAndSeverities)
{
    EXPECT_STREQ(KelNetconfAgent::errorTypeName(ErrorType::Transport), "transport");
    EXPECT_STREQ(KelNetconfAgent::errorTypeName(ErrorType::Rpc), "rpc");
    EXPECT_STREQ(KelNetconfAgent::errorTypeName(ErrorType::Protocol), "protocol");
    EXPECT_STREQ(KelNetconfAgent::errorTypeName(ErrorType::Application), "application");
    EXPECT_STREQ(KelNetconfAgent::errorSeverityName(ErrorSeverity::Error), "error");
    EXPECT_STREQ(KelNetconfAgent::errorSeverityName(ErrorSeverity::Warning), "warning");
}

TEST(HostRpcErrorNames, OutOfRangeValuesRenderGeneralNames)
{
    // 0 and 21 fall outside the values this test treats as valid tags; both fall back to the
    // general operation-failed name.
    EXPECT_STREQ(KelNetconfAgent::errorTagName(static_cast<ErrorTag>(0)), "operation-failed");
    EXPECT_STREQ(KelNetconfAgent::errorTagName(static_cast<ErrorTag>(21)), "operation-failed");
    // Out-of-range types fall back to "application" and out-of-range severities to "error".
    EXPECT_STREQ(KelNetconfAgent::errorTypeName(static_cast<ErrorType>(-1)), "application");
    EXPECT_STREQ(KelNetconfAgent::errorSeverityName(static_cast<ErrorSeverity>(9)), "error");

    // The full constructor takes tag, type, severity, message, info, closeSession and language;
    // every enum here is out of range, so each rendered part must use its fallback name.
    Error error(static_cast<ErrorTag>(999), static_cast<ErrorType>(42),
                static_cast<ErrorSeverity>(-3), "m", "", false, "en");
    Parsed parsed = parse(error.displayTextWithIndent());
    // Four children, because the empty info leaves out error-info.
    ASSERT_EQ(parsed.children.size(), 4u);
    EXPECT_EQ(parsed.children[0]->innerText(), "application");
    EXPECT_EQ(parsed.children[1]->innerText(), "operation-failed");
    EXPECT_EQ(parsed.children[2]->innerText(), "error");
}

TEST(HostRpcErrorException, BehavesAsAPocoException)
{
    ApplicError error(ErrorTag::OperationFailed, "the message", "<i/>", "en");
    // name() and what() both give the fixed exception name, while message() gives only the error
    // message.
    EXPECT_STREQ(error.name(), "NETCONF rpc-error");
    EXPECT_STREQ(error.className(), "KelNetconfAgent::Error");
    EXPECT_STREQ(error.what(), "NETCONF rpc-error");
    EXPECT_EQ(error.message(), "the message");
    // displayText joins name and message with ": ", as Poco::Exception does.
    EXPECT_EQ(error.displayText(), "NETCONF rpc-error: the message");

    // clone returns a new heap object that the unique_ptr now owns; the dynamic_cast checks that
    // its dynamic type is still Error.
    std::unique_ptr<Poco::Exception> copy(error.clone());
    auto* cloned = dynamic_cast<Error*>(copy.get());
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(cloned->displayTextWithIndent(), error.displayTextWithIndent());

    try {
        // rethrow must throw by the dynamic type so that a catch of Error& matches; if it returned
        // instead, the test fails.
        copy->rethrow();
        FAIL() << "rethrow returned";
    } catch (Error& caught) {
        EXPECT_EQ(caught.tag(), ErrorTag::OperationFailed);
        EXPECT_EQ(caught.type(), ErrorType::Application);
        EXPECT_EQ(caught.errorMessage(), "the message");
        EXPECT_EQ(caught.info(), "<i/>");
        EXPECT_EQ(caught.language(), "en");
    }

    try {
        // Thrown by value and caught as the Poco base by reference, so no slicing happens and the
        // cast to ProtocolError succeeds.
        throw ProtocolError(ErrorTag::BadElement, "m", "", "en");
    } catch (Poco::Exception& caught) {
        EXPECT_EQ(caught.message(), "m");
        ASSERT_NE(dynamic_cast<ProtocolError*>(&caught), nullptr);
    }
}

TEST(HostRpcErrorException, CopyAndAssignKeepEveryField)
{
    Error original(ErrorTag::LockDenied, ErrorType::Rpc, ErrorSeverity::Warning, "m", "<i/>", true,
                   "de");
    // Starts with every field different from original, so each check below would catch a field
    // that assignment leaves unchanged.
    Error assigned(ErrorTag::InUse, ErrorType::Transport, ErrorSeverity::Error, "", "", false, "");
    assigned = original;
    Error copied(original);
    // Runs the same checks over the assigned and the copy-constructed object.
    for (Error* error : {&assigned, &copied}) {
        EXPECT_EQ(error->tag(), ErrorTag::LockDenied);
        EXPECT_EQ(error->type(), ErrorType::Rpc);
        EXPECT_EQ(error->severity(), ErrorSeverity::Warning);
        EXPECT_EQ(error->errorMessage(), "m");
        // The Poco message matches errorMessage after copy and assignment as well.
        EXPECT_EQ(error->message(), "m");
        EXPECT_EQ(error->info(), "<i/>");
        EXPECT_TRUE(error->closeSession());
        EXPECT_EQ(error->language(), "de");
        EXPECT_EQ(error->displayTextWithIndent(), original.displayTextWithIndent());
    }
}

} // namespace
