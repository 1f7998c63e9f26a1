// Shared by the reading tests: a data store in a directory of its own, and
// XML compared by what it means (expanded names, attributes, trimmed text)
// rather than by its spelling.
#ifndef REFHOST_TEST_READ_HELPERS_H
#define REFHOST_TEST_READ_HELPERS_H

#include "middleware/FileDataStore.h"

#include <expat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ReadTest {

/// A temporary directory with a FileDataStore over it.
class StoreDir {
public:
    StoreDir()
    {
        char pattern[] = "/tmp/refhost-read-XXXXXX";
        _dir = ::mkdtemp(pattern);
        _store = std::make_unique<RefHost::FileDataStore>(_dir.string());
    }
    ~StoreDir() { std::filesystem::remove_all(_dir); }
    StoreDir(StoreDir const&) = delete;
    StoreDir& operator=(StoreDir const&) = delete;

    void write(std::string const& name, std::string const& content) const
    {
        std::ofstream(_dir / name, std::ios::binary) << content;
    }
    std::filesystem::path path(std::string const& name) const { return _dir / name; }
    RefHost::FileDataStore const& store() const { return *_store; }

private:
    std::filesystem::path _dir;
    std::unique_ptr<RefHost::FileDataStore> _store;
};

/// The document as a line per event: start (namespace URI, local name,
/// attributes in order of their expanded names), non-blank text (trimmed),
/// end. "not well-formed: ..." when expat refuses it, so a reply that
/// does not stand on its own shows.
inline std::string canonical(std::string const& xml)
{
    struct State {
        std::string out;
        std::string text;
        void flush()
        {
            std::size_t first = text.find_first_not_of(" \t\r\n");
            if (first != std::string::npos) {
                std::size_t last = text.find_last_not_of(" \t\r\n");
                out += "text " + text.substr(first, last - first + 1) + "\n";
            }
            text.clear();
        }
    } state;
    XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(
        parser,
        [](void* data, char const* name, char const** attributes) {
            auto* s = static_cast<State*>(data);
            s->flush();
            std::map<std::string, std::string> sorted;
            for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
                sorted[attributes[i]] = attributes[i + 1];
            }
            s->out += std::string("start ") + name;
            for (auto const& [key, value] : sorted) {
                s->out += " @" + key + "=" + value;
            }
            s->out += "\n";
        },
        [](void* data, char const* name) {
            auto* s = static_cast<State*>(data);
            s->flush();
            s->out += std::string("end ") + name + "\n";
        });
    XML_SetCharacterDataHandler(parser, [](void* data, char const* text, int length) {
        static_cast<State*>(data)->text.append(text, static_cast<std::size_t>(length));
    });
    bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) ==
              XML_STATUS_OK;
    std::string error = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return ok ? state.out : "not well-formed: " + error + "\n" + xml;
}

} // namespace ReadTest

#endif
