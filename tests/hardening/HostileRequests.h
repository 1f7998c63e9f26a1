// Hostile request texts, shared by the hostile request table and the
// benchmark of its big cases. Each builder makes the whole text that a
// remote client could send as the operation element.
#ifndef NCX_HARDENING_HOSTILE_REQUESTS_H
#define NCX_HARDENING_HOSTILE_REQUESTS_H

#include <cstddef>
#include <string>

namespace ncx::hardening {

inline std::string const kBase = "urn:ietf:params:xml:ns:netconf:base:1.0";

/// An ordinary copy from running to startup: accepted.
inline std::string ordinaryCopy()
{
    return "<copy-config xmlns=\"" + kBase +
           "\"><target><startup/></target><source><running/></source></copy-config>";
}

/// A copy from running to startup with `inRunning` placed inside <running>
/// and `prolog` (XML declaration, DTD, comments) before the root.
inline std::string copyWith(std::string const& inRunning, std::string const& prolog = "")
{
    return prolog + "<copy-config xmlns=\"" + kBase +
           "\"><target><startup/></target><source><running>" + inRunning +
           "</running></source></copy-config>";
}

/// Ten entities, each ten references to the one before: 10^9 characters
/// from about a kilobyte.
inline std::string billionLaughs()
{
    std::string dtd = "<!DOCTYPE copy-config [\n<!ENTITY lol0 \"lol\">\n";
    for (int level = 1; level <= 9; ++level) {
        dtd += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) {
            dtd += "&lol" + std::to_string(level - 1) + ";";
        }
        dtd += "\">\n";
    }
    dtd += "]>\n";
    return copyWith("&lol9;", dtd);
}

/// One entity of 100,000 characters referenced 10,000 times: a gigabyte of
/// text from 140 kilobytes, without any nesting.
inline std::string quadraticBlowup()
{
    std::string const dtd =
        "<!DOCTYPE copy-config [<!ENTITY big \"" + std::string(100000, 'x') + "\">]>";
    std::string references;
    references.reserve(10000 * 5);
    for (int i = 0; i < 10000; ++i) {
        references += "&big;";
    }
    return copyWith(references, dtd);
}

/// `links` entities, each the reference to the one before, the last one
/// referenced once: expat's versions before the fix of CVE-2024-8176 recurse
/// once per link.
inline std::string entityChain(std::size_t links)
{
    std::string dtd = "<!DOCTYPE copy-config [<!ENTITY e0 \"x\">";
    dtd.reserve(links * 30);
    for (std::size_t i = 1; i <= links; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
    }
    dtd += "]>";
    return copyWith("&e" + std::to_string(links) + ";", dtd);
}

/// `depth` nested elements inside <startup>, the target of an ordinary copy.
inline std::string deepNesting(std::size_t depth)
{
    std::string text = "<copy-config xmlns=\"" + kBase + "\"><target><startup>";
    text.reserve(text.size() + depth * 7 + 100);
    for (std::size_t i = 0; i < depth; ++i) {
        text += "<a>";
    }
    for (std::size_t i = 0; i < depth; ++i) {
        text += "</a>";
    }
    text += "</startup></target><source><running/></source></copy-config>";
    return text;
}

/// `bytes` characters of text inside <running>, on one line.
inline std::string bigText(std::size_t bytes)
{
    return copyWith(std::string(bytes, 'x'));
}

/// One attribute value of `bytes` characters on <running>: a single token
/// of that size.
inline std::string bigAttribute(std::size_t bytes)
{
    return "<copy-config xmlns=\"" + kBase +
           "\"><target><startup/></target><source><running a=\"" + std::string(bytes, 'v') +
           "\"/></source></copy-config>";
}

/// `count` distinct attributes on <running>.
inline std::string manyAttributes(std::size_t count)
{
    std::string attributes;
    attributes.reserve(count * 16);
    for (std::size_t i = 0; i < count; ++i) {
        attributes += " a" + std::to_string(i) + "=\"v\"";
    }
    return "<copy-config xmlns=\"" + kBase + "\"><target><startup/></target><source><running" +
           attributes + "/></source></copy-config>";
}

/// An operation element whose name is `bytes` characters long.
inline std::string longName(std::size_t bytes)
{
    std::string const name(bytes, 'n');
    return "<" + name + "/>";
}

/// A copy with `count` further <filter/> siblings after its two parameters.
inline std::string manySiblings(std::size_t count)
{
    std::string text = "<copy-config xmlns=\"" + kBase +
                       "\"><target><startup/></target><source><running/></source>";
    text.reserve(text.size() + count * 9 + 20);
    for (std::size_t i = 0; i < count; ++i) {
        text += "<filter/>";
    }
    text += "</copy-config>";
    return text;
}

/// `count` times `item` inside <running> of an ordinary copy.
inline std::string repeatedInRunning(std::string const& item, std::size_t count)
{
    std::string inRunning;
    inRunning.reserve(item.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        inRunning += item;
    }
    return copyWith(inRunning);
}

/// `count` empty siblings inside <running>.
inline std::string siblingsInRunning(std::size_t count)
{
    return repeatedInRunning("<a/>", count);
}

/// `depth` nested elements inside <running>.
inline std::string nestedInRunning(std::size_t depth)
{
    std::string inRunning;
    inRunning.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i) {
        inRunning += "<a>";
    }
    for (std::size_t i = 0; i < depth; ++i) {
        inRunning += "</a>";
    }
    return copyWith(inRunning);
}

/// One element inside <running> with `count` distinct attributes.
inline std::string attributesInRunning(std::size_t count)
{
    std::string element = "<a";
    element.reserve(count * 14 + 8);
    for (std::size_t i = 0; i < count; ++i) {
        element += " a" + std::to_string(i) + "=\"v\"";
    }
    return copyWith(element + "/>");
}

/// One element inside <running> with `count` namespace declarations, each of
/// its own prefix.
inline std::string declarationsInRunning(std::size_t count)
{
    std::string element = "<a";
    element.reserve(count * 20 + 8);
    for (std::size_t i = 0; i < count; ++i) {
        element += " xmlns:p" + std::to_string(i) + "=\"urn:x\"";
    }
    return copyWith(element + "/>");
}

/// An ordinary copy whose operation element carries `count` attributes and
/// as many namespace declarations.
inline std::string attributesOnOperation(std::size_t count)
{
    std::string text = "<copy-config xmlns=\"" + kBase + "\"";
    text.reserve(count * 34 + 200);
    for (std::size_t i = 0; i < count; ++i) {
        std::string const n = std::to_string(i);
        text += " a" + n + "=\"v\" xmlns:p" + n + "=\"urn:x\"";
    }
    return text + "><target><startup/></target><source><running/></source></copy-config>";
}

/// An element inside <running> whose name is `bytes` characters long.
inline std::string nameInRunning(std::size_t bytes)
{
    return copyWith("<" + std::string(bytes, 'n') + "/>");
}

/// `count` empty elements `<x:a/>` inside <running>, in a namespace whose
/// URI is `uriBytes` long: expat builds the URI into every element's name.
inline std::string elementsInLongNamespace(std::size_t uriBytes, std::size_t count)
{
    std::string inRunning = "<x:f xmlns:x=\"" + std::string(uriBytes, 'u') + "\">";
    inRunning.reserve(inRunning.size() + count * 6 + 8);
    for (std::size_t i = 0; i < count; ++i) {
        inRunning += "<x:a/>";
    }
    return copyWith(inRunning + "</x:f>");
}

/// The longest namespace URI the reference host accepts (4096 bytes) and
/// the most elements in it that its bound on expanded names lets through
/// (16 bytes per byte of the message): `count` times an element `<x:a/>`
/// followed by as much text as its expanded name needs, so that the names
/// expat and the extension build are sixteen times the bytes of the
/// request, at any size.
inline std::string longNamespaceAtTheLimit(std::size_t count)
{
    std::size_t const uriBytes = 4096;
    // URI, separator, local name, separator, prefix.
    std::size_t const expanded = uriBytes + 4;
    std::string const item = "<x:a/>" + std::string((expanded + 15) / 16 - 6, 't');
    std::string inRunning = "<x:f xmlns:x=\"" + std::string(uriBytes, 'u') + "\">";
    inRunning.reserve(inRunning.size() + count * item.size() + 8);
    for (std::size_t i = 0; i < count; ++i) {
        inRunning += item;
    }
    return copyWith(inRunning + "</x:f>");
}

} // namespace ncx::hardening

#endif
