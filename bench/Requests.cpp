#include "Requests.h"

namespace ncx::bench {

namespace {
char const* const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";

std::string copyOf(std::string const& body)
{
    return std::string("<copy-config xmlns=\"") + kBase + "\">" + body + "</copy-config>";
}

std::string deleteOf(std::string const& body)
{
    return std::string("<delete-config xmlns=\"") + kBase + "\">" + body + "</delete-config>";
}

// 1 MiB of printable text in lines of 64 bytes (63 characters and a line
// feed), with nothing that XML would treat as markup.
std::string mebibyteOfText()
{
    std::string const line = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed d\n";
    std::string text;
    text.reserve(1 << 20);
    while (text.size() + line.size() <= (1u << 20)) {
        text += line;
    }
    return text;
}
} // namespace

Request smallCopy()
{
    return {"small", copyOf("<target><startup/></target><source><running/></source>"), true};
}

Request prettyCopy()
{
    std::string const text = std::string() +
                              "<!-- Save the running configuration. -->\n"
                              "<nc:copy-config xmlns:nc=\"" + kBase + "\">\n"
                              "  <!-- written to -->\n"
                              "  <nc:target>\n"
                              "    <nc:startup/>\n"
                              "  </nc:target>\n"
                              "  <!-- read from -->\n"
                              "  <nc:source>\n"
                              "    <nc:running/>\n"
                              "  </nc:source>\n"
                              "</nc:copy-config>\n";
    return {"pretty", text, true};
}

Request bigCopy()
{
    return {"1MiB",
            copyOf("<target><startup/></target><source><running>" + mebibyteOfText() +
                   "</running></source>"),
            true};
}

std::vector<Request> measuredRequests()
{
    return {smallCopy(), prettyCopy(), bigCopy()};
}

std::vector<Request> mixedRequests()
{
    return {
        smallCopy(),
        prettyCopy(),
        {"copy startup to running",
         copyOf("<source><startup/></source><target><running/></target>"), true},
        {"delete startup", deleteOf("<target><startup/></target>"), true},
        {"malformed", "<copy-config><target><startup/></target>", false},
        {"empty", "", false},
        {"unsupported", "<get-config xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"/>", false},
        {"no source", copyOf("<target><startup/></target>"), false},
        {"duplicate targets",
         copyOf("<target><startup/></target><target><running/></target><source><running/>"
                "</source>"),
         false},
        {"same datastore", copyOf("<target><running/></target><source><running/></source>"),
         false},
        {"two configurations",
         copyOf("<target><startup/><running/></target><source><running/></source>"), false},
        {"candidate target", deleteOf("<target><candidate/></target>"), false},
        {"delete running", deleteOf("<target><running/></target>"), false},
        {"source in delete", deleteOf("<source><running/></source>"), false},
        {"unknown parameter",
         copyOf("<target><startup/></target><filter/>"), false},
    };
}

std::string asRpc(std::string const& operation)
{
    return std::string("<rpc message-id=\"101\" xmlns=\"") + kBase + "\">" + operation +
           "</rpc>";
}

} // namespace ncx::bench
