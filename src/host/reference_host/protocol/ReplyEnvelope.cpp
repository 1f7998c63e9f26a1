// The <rpc-reply> envelope around a reply's body, repeating the request's
// <rpc> attributes, and the text form in which the <rpc> parse keeps them.
#include "protocol/ReplyEnvelope.h"

#include "protocol/RpcMessage.h"
#include "protocol/XmlText.h"

namespace RefHost {

void appendQuotedValue(std::string& out, std::string_view value)
{
    std::size_t doubleQuotes = 0;
    std::size_t singleQuotes = 0;
    for (char c : value) {
        doubleQuotes += c == '"' ? 1 : 0;
        singleQuotes += c == '\'' ? 1 : 0;
    }
    char const quote = doubleQuotes <= singleQuotes ? '"' : '\'';
    out += quote;
    std::size_t plain = 0; // start of the run not yet written
    for (std::size_t i = 0; i < value.size(); ++i) {
        char const* reference = nullptr;
        switch (value[i]) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '\t': reference = "&#9;"; break;
        case '\n': reference = "&#10;"; break;
        case '\r': reference = "&#13;"; break;
        case '"': reference = quote == '"' ? "&quot;" : nullptr; break;
        case '\'': reference = quote == '\'' ? "&apos;" : nullptr; break;
        default: break;
        }
        if (reference != nullptr) {
            out.append(value.substr(plain, i - plain));
            out += reference;
            plain = i + 1;
        }
    }
    out.append(value.substr(plain));
    out += quote;
}

void appendDeclaration(std::string& out, std::string_view prefix, std::string_view uri)
{
    if (prefix.empty()) {
        out += " xmlns=";
    } else {
        out += " xmlns:";
        out += prefix;
        out += '=';
    }
    appendQuotedValue(out, uri);
}

namespace {

/// Appends a text kept by startRpc or rpcNamespaceStart with each '>' as
/// a reference. '>' occurs only inside the quoted values there (names
/// cannot hold it) and is kept as sent so that the declarations handed on
/// with the operation are never longer than as sent; on the reply, where a
/// value could otherwise end the frame ("]]>]]>"), it is escaped too.
void appendEchoed(std::string& out, std::string_view kept)
{
    for (std::size_t at = 0; at < kept.size();) {
        std::size_t const next = kept.find('>', at);
        if (next == std::string_view::npos) {
            out.append(kept.substr(at));
            return;
        }
        out.append(kept.substr(at, next - at));
        out += "&gt;";
        at = next + 1;
    }
}

} // namespace

std::string buildRpcReply(ParsedRpc const* rpc, std::string const& body)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rpc-reply xmlns=\"";
    text += kBaseNamespace;
    text += '"';
    if (rpc != nullptr && rpc->haveRpcElement) {
        text.reserve(text.size() + rpc->rpcNamespaces.size() + rpc->rpcAttributes.size() +
                     body.size() + 64);
        forEachDeclaration(rpc->rpcNamespaces, [&text](DeclarationText const& decl) {
            // The reply's default namespace is the base namespace; a default
            // declaration of the request is not repeated.
            if (!decl.prefix.empty()) {
                appendEchoed(text, decl.whole);
            }
        });
        appendEchoed(text, rpc->rpcAttributes);
    }
    text += ">\n";
    text += body;
    if (!body.empty() && body.back() != '\n') {
        text += '\n';
    }
    text += "</rpc-reply>\n";
    return text;
}

} // namespace RefHost
