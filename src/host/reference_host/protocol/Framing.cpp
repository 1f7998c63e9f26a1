// NETCONF message framing (RFC 6242 section 4).
#include "protocol/Framing.h"

#include "protocol/XmlText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace RefHost {

namespace {
constexpr char kDelimiter[] = "]]>]]>";
constexpr std::size_t kDelimiterSize = sizeof kDelimiter - 1;
} // namespace

FrameDecoder::FrameDecoder(std::size_t maxMessageSize) : _max(maxMessageSize) {}

void FrameDecoder::setFraming(Framing framing)
{
    _framing = framing;
    _scan = _pos;
    startMessage();
}

// The state of a message not begun yet.
void FrameDecoder::startMessage()
{
    _state = ChunkState::HeaderLineFeed;
    _discarding = false;
    _noMemory = false;
    _messageSize = 0;
    _chunks = 0;
    _message.clear();
}

namespace {
// Grows a buffer by doubling, up to the largest a message can need: its
// room is never more than twice what the message in it needs, so a small
// message under a large limit never asks for the whole limit's worth of
// address space.
void reserveFor(std::string& buffer, std::size_t needed, std::size_t largest)
{
    if (needed > buffer.capacity()) {
        buffer.reserve(std::max(needed, std::min(largest, 2 * buffer.capacity())));
    }
}

// What a buffer holds allocated: a short string lives in the object itself.
std::size_t allocated(std::string const& buffer)
{
    static std::size_t const inObject = std::string().capacity();
    return buffer.capacity() > inObject ? buffer.capacity() : 0;
}

// What a buffer holds allocated after more bytes: while a grown one is
// filled, the old one counts too. The string may round a request up to
// twice its old room.
std::size_t grownFootprint(std::string const& buffer, std::size_t more)
{
    std::size_t const room = buffer.capacity();
    std::size_t const after = buffer.size() + more;
    return after > room ? allocated(buffer) + std::max(after, 2 * room) : allocated(buffer);
}

// A buffer whose bytes are all decoded is given back whole; one that holds
// the rest of a read keeps a copy of that rest only, in room of its own
// size. (Assigning the rest would keep the old room whenever the rest is
// short enough to live in the string object: a line feed after a message,
// the first bytes of the next one.)
void keepOnly(std::string& buffer, std::size_t from)
{
    if (from >= buffer.size()) {
        std::string().swap(buffer);
    } else if (from > 0) {
        std::string(buffer, from).swap(buffer);
    }
}
} // namespace

std::size_t FrameDecoder::footprint() const { return allocated(_in) + allocated(_message); }

std::size_t FrameDecoder::footprintAfter(std::size_t more) const
{
    std::size_t total = grownFootprint(_in, more);
    if (_framing == Framing::Chunked && !_discarding) {
        total += grownFootprint(_message, more);
    }
    return total;
}

void FrameDecoder::dropMessage()
{
    _discarding = true;
    _noMemory = true;
    if (_framing == Framing::Chunked) {
        _message.clear();
        _message.shrink_to_fit();
        return;
    }
    // Keep only the tail that may begin the delimiter (already searched
    // bytes hold none of it) and give the big buffer back.
    std::size_t keep = std::min(kDelimiterSize - 1, _in.size() - _pos);
    std::string tail = _in.substr(_in.size() - keep);
    _in.clear();
    _in.shrink_to_fit();
    _in = std::move(tail);
    _pos = 0;
    _scan = 0;
}

void FrameDecoder::discardMessage()
{
    if (!_failure) {
        dropMessage();
    }
}

void FrameDecoder::append(char const* data, std::size_t size)
{
    appendRead(size, [data](char* into, std::size_t room) {
        std::memcpy(into, data, room);
        return static_cast<long>(room);
    });
}

long FrameDecoder::appendRead(std::size_t size, ReadInto const& read)
{
    // Room for at most one whole message, its delimiter and the rest of a
    // read.
    try {
        reserveFor(_in, _in.size() + size, _pos + _max + kDelimiterSize + size);
        _in.resize(_in.size() + size);
    } catch (std::bad_alloc const&) {
        // The message so far is dropped; the bytes read are still decoded
        // (they may end it), which a buffer that small can take.
        dropMessage();
        _in.resize(_in.size() + size);
    }
    std::size_t const before = _in.size() - size;
    long got = read(&_in[before], size);
    int const error = errno;
    _in.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
    errno = error;
    return got;
}

void FrameDecoder::compact()
{
    // Decoded bytes are dropped at once, so that the bytes of a message
    // handed out are not held twice, and the buffer's room is no more than
    // what is left to decode: a buffer that grew for a big message (or one
    // discarded as too big) does not stay for the rest of the session, and
    // one with nothing left is freed. One that holds the beginning of a
    // message keeps its room.
    if (_pos > 0) {
        keepOnly(_in, _pos);
        _scan -= std::min(_scan, _pos);
        _pos = 0;
    }
}

std::optional<FrameEvent> FrameDecoder::next()
{
    if (_failure) {
        return FrameEvent{FrameEvent::Kind::FramingError, *_failure};
    }
    std::optional<FrameEvent> event =
        _framing == Framing::EndOfMessage ? nextEndOfMessage() : nextChunked();
    compact();
    return event;
}

bool FrameDecoder::hasPartialMessage() const
{
    if (_framing == Framing::Chunked) {
        return _pos < _in.size() || _state != ChunkState::HeaderLineFeed || _chunks > 0 ||
               _discarding;
    }
    return _discarding || !isXmlSpace(std::string_view(_in).substr(_pos));
}

std::optional<FrameEvent> FrameDecoder::fail(std::string reason)
{
    _failure = std::move(reason);
    _in.clear();
    _pos = 0;
    _scan = 0;
    _message.clear();
    return FrameEvent{FrameEvent::Kind::FramingError, *_failure};
}

std::optional<FrameEvent> FrameDecoder::nextEndOfMessage()
{
    // The delimiter may straddle two reads: resume the search a little
    // before where the last one ended.
    std::size_t from = _scan > _pos + kDelimiterSize ? _scan - kDelimiterSize : _pos;
    std::size_t at = _in.find(kDelimiter, from, kDelimiterSize);
    if (at == std::string::npos) {
        _scan = _in.size();
        if (_discarding || _in.size() - _pos > _max + kDelimiterSize) {
            // Over the limit and no end in sight: keep only the tail that may
            // begin the delimiter.
            _discarding = true;
            std::size_t keep = std::min(kDelimiterSize - 1, _in.size() - _pos);
            _pos = _in.size() - keep;
            _scan = _pos;
        }
        return std::nullopt;
    }
    std::size_t length = at - _pos;
    bool tooBig = _discarding || length > _max;
    FrameEvent event{_noMemory ? FrameEvent::Kind::NoMemory
                     : tooBig  ? FrameEvent::Kind::TooBig
                               : FrameEvent::Kind::Message,
                     {}};
    if (tooBig) {
        _pos = at + kDelimiterSize;
    } else if (length < kKeptCapacity) {
        event.text = _in.substr(_pos, length);
        _pos = at + kDelimiterSize;
    } else {
        // A big message takes the buffer itself rather than a copy of it;
        // the bytes after it (usually none) start a new buffer.
        std::string rest = _in.substr(at + kDelimiterSize);
        _in.erase(0, _pos);
        _in.resize(length);
        event.text = std::move(_in);
        _in = std::move(rest);
        _pos = 0;
    }
    _scan = _pos;
    _discarding = false;
    _noMemory = false;
    return event;
}

std::optional<FrameEvent> FrameDecoder::nextChunked()
{
    while (_pos < _in.size()) {
        if (std::optional<FrameEvent> event = chunkStep(_in[_pos])) {
            return event;
        }
    }
    return std::nullopt;
}

std::optional<FrameEvent> FrameDecoder::chunkStep(char c)
{
    switch (_state) {
    case ChunkState::HeaderLineFeed:
        return expect(c, '\n', ChunkState::HeaderHash,
                      "chunk header does not start with a line feed");
    case ChunkState::HeaderHash:
        return expect(c, '#', ChunkState::HeaderFirst, "chunk header lacks '#'");
    case ChunkState::HeaderFirst:
        return chunkSizeStart(c);
    case ChunkState::Size:
        return chunkSizeNext(c);
    case ChunkState::Data:
        takeChunkData();
        return std::nullopt;
    case ChunkState::EndLineFeed:
        return endOfChunks(c);
    }
    return std::nullopt;
}

std::optional<FrameEvent> FrameDecoder::expect(char c, char wanted, ChunkState next,
                                               char const* failure)
{
    if (c != wanted) {
        return fail(failure);
    }
    ++_pos;
    _state = next;
    return std::nullopt;
}

// After "\n#": the end-of-chunks marker's second '#', or a chunk size's
// first digit.
std::optional<FrameEvent> FrameDecoder::chunkSizeStart(char c)
{
    ++_pos;
    if (c == '#') {
        _state = ChunkState::EndLineFeed;
    } else if (c >= '1' && c <= '9') {
        _chunkSize = static_cast<std::uint64_t>(c - '0');
        _sizeDigits = 1;
        _state = ChunkState::Size;
    } else {
        return fail("chunk size does not start with a digit 1 to 9");
    }
    return std::nullopt;
}

std::optional<FrameEvent> FrameDecoder::chunkSizeNext(char c)
{
    ++_pos;
    if (c == '\n') {
        _remaining = _chunkSize;
        _state = ChunkState::Data;
    } else if (c >= '0' && c <= '9') {
        // Ten digits are enough for the largest size; stop before the
        // value could overflow.
        if (++_sizeDigits > 10) {
            return fail("chunk size too long");
        }
        _chunkSize = _chunkSize * 10 + static_cast<std::uint64_t>(c - '0');
        if (_chunkSize > kMaxChunkSize) {
            return fail("chunk size above 4294967295");
        }
    } else {
        return fail("chunk size holds a character that is not a digit");
    }
    return std::nullopt;
}

// The chunk's bytes that are in, kept unless the message passed the limit.
void FrameDecoder::takeChunkData()
{
    std::size_t available = _in.size() - _pos;
    std::size_t take = _remaining < available ? static_cast<std::size_t>(_remaining) : available;
    _messageSize += take;
    if (!_discarding && _messageSize > _max) {
        _discarding = true;
        _message.clear();
        _message.shrink_to_fit();
    }
    if (!_discarding) {
        try {
            reserveFor(_message, _message.size() + take, _max);
            _message.append(_in, _pos, take);
        } catch (std::bad_alloc const&) {
            dropMessage();
        }
    }
    _pos += take;
    _remaining -= take;
    if (_remaining == 0) {
        ++_chunks;
        _state = ChunkState::HeaderLineFeed;
    }
}

// After "\n##": the line feed that ends the message.
std::optional<FrameEvent> FrameDecoder::endOfChunks(char c)
{
    if (c != '\n') {
        return fail("end-of-chunks marker not closed by a line feed");
    }
    ++_pos;
    if (_chunks == 0) {
        return fail("message without chunks");
    }
    FrameEvent event{_noMemory     ? FrameEvent::Kind::NoMemory
                     : _discarding ? FrameEvent::Kind::TooBig
                                   : FrameEvent::Kind::Message,
                     _discarding ? std::string() : std::move(_message)};
    startMessage();
    return event;
}

FramedMessage::FramedMessage(Framing framing, std::string_view message)
{
    // Where each piece of framing text starts, and the part of the message
    // after it; the views are taken once the text is complete.
    struct Part {
        std::size_t textStart;
        std::size_t messageOffset;
        std::size_t messageSize;
    };
    std::vector<Part> parts;
    if (framing == Framing::EndOfMessage) {
        parts.push_back({0, 0, message.size()});
    } else {
        // One chunk per message unless it exceeds the largest chunk-size.
        for (std::size_t offset = 0; offset < message.size();) {
            std::size_t size =
                std::min<std::size_t>(message.size() - offset, FrameDecoder::kMaxChunkSize);
            std::size_t start = _framing.size();
            _framing += "\n#" + std::to_string(size) + "\n";
            parts.push_back({start, offset, size});
            offset += size;
        }
    }
    std::size_t trailer = _framing.size();
    _framing += framing == Framing::EndOfMessage ? kDelimiter : "\n##\n";
    std::string_view text(_framing);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::size_t textEnd = i + 1 < parts.size() ? parts[i + 1].textStart : trailer;
        if (textEnd > parts[i].textStart) {
            _pieces.push_back(text.substr(parts[i].textStart, textEnd - parts[i].textStart));
        }
        _pieces.push_back(message.substr(parts[i].messageOffset, parts[i].messageSize));
    }
    _pieces.push_back(text.substr(trailer));
    _size = message.size() + _framing.size();
}

std::string frameMessage(Framing framing, std::string const& message)
{
    FramedMessage framed(framing, message);
    std::string out;
    out.reserve(framed.size());
    for (std::string_view piece : framed.pieces()) {
        out += piece;
    }
    return out;
}

} // namespace RefHost
