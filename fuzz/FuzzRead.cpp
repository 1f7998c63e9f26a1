// Fuzz target: a reading request and the data it reads. One input is the
// operation element of a <get-config> (or a <get>: without <source>), then
// a NUL byte and the content of the datastore file; without a NUL the
// whole input is the request, over the users of RFC 6241 section 6.4.
//
// What must hold for every input:
// - the request's parse answers a filter (or none) or a problem; the data's
//   parse takes the file or says why; nothing throws;
// - the selection compares a data node with a filter node no more often
//   than twice the kept data nodes times the filter's nodes (each pair at
//   most twice: a content match is checked, then marked);
// - the output, inside <data xmlns="...base:1.0">, is well-formed on its
//   own: every prefix it uses is declared in it;
// - no filter selects at least as much as any filter: the filtered output
//   is never longer than the whole.
#include "FuzzCommon.h"

#include "protocol/DataTree.h"
#include "protocol/ReadOperations.h"
#include "protocol/SubtreeFilter.h"

#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char const* const kUsers =
    "<config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" xmlns:s=\"urn:s\">"
    "<top xmlns=\"http://example.com/schema/1.2/config\"><users>"
    "<user><name>root</name><type>superuser</type><company-info><dept>1</dept><id>1</id>"
    "</company-info></user>"
    "<user><name>fred</name><type>admin</type><company-info><dept>2</dept><id>2</id>"
    "</company-info></user></users></top>"
    "<s:top><s:interfaces><s:interface s:ifName=\"eth0\"><s:in>1</s:in></s:interface>"
    "</s:interfaces></s:top><plain/></config>";

[[noreturn]] void fail(char const* what, std::string const& input)
{
    std::fprintf(stderr, "fuzz_read: %s\ninput: %s\n", what, ncx::fuzz::printable(input).c_str());
    std::abort();
}

/// Well-formed with namespaces, parsed as the host parses (a line feed
/// between the parts of a name: a namespace URI may hold any other byte).
bool wellFormed(std::string const& text)
{
    XML_Parser parser = XML_ParserCreateNS("UTF-8", '\n');
    bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
              XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

std::string wrapped(std::string const& selected)
{
    return "<data xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">" + selected + "</data>";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::size_t const nul = input.find('\0');
    std::string const request = input.substr(0, nul);
    std::string const file = nul == std::string::npos ? kUsers : input.substr(nul + 1);
    bool const withSource = request.find("source") != std::string::npos;

    RefHost::ReadRequest parsed = RefHost::parseReadRequest(request, withSource, 32);
    if (parsed.problem) {
        return 0;
    }
    std::size_t const depth = parsed.filter ? parsed.filter->depth() : 1;
    RefHost::DataTree tree;
    if (tree.parse(file, depth, {}) != RefHost::DataTree::Failure::None) {
        return 0;
    }
    std::string const whole = tree.render(RefHost::SubtreeFilter::selectAll(tree), {}).value();
    if (!wellFormed(wrapped(whole))) {
        fail("the whole data does not stand on its own", input);
    }
    if (!parsed.filter) {
        return 0;
    }
    std::size_t visits = 0;
    std::string const selected = tree.render(parsed.filter->select(tree, &visits), {}).value();
    if (visits > 2 * tree.nodes().size() * parsed.filter->nodes().size()) {
        fail("the selection compared more than twice the data nodes times the filter nodes", input);
    }
    if (!wellFormed(wrapped(selected))) {
        fail("the filtered data does not stand on its own", input);
    }
    if (selected.size() > whole.size()) {
        fail("a filter selected more than no filter", input);
    }
    return 0;
}
