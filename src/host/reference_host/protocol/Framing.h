// NETCONF message framing over a byte stream (RFC 6242 section 4):
// end-of-message framing ("]]>]]>" after each message, base:1.0 and every
// hello) and chunked framing (base:1.1).
#ifndef REFHOST_FRAMING_H
#define REFHOST_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RefHost {

enum class Framing { EndOfMessage, Chunked };

/// What the decoder found in the input.
struct FrameEvent {
    enum class Kind {
        Message,     ///< a complete message; text holds it
        TooBig,      ///< a complete message longer than the limit was discarded
        FramingError, ///< chunked framing broken; text says how. No resync possible.
        NoMemory      ///< a complete message was discarded: no memory could be had for it
    };
    Kind kind;
    std::string text;
};

/// Splits a byte stream into messages. Bytes are decoded only when next() is
/// asked for an event, so the framing can be switched between two messages
/// (after the hello) while later bytes already sit in the buffer.
///
/// A message longer than maxMessageSize is not kept: the decoder stops
/// accumulating once the limit is passed, discards the rest up to the end of
/// the message and then reports TooBig. Memory held stays bounded by the limit
/// plus one read. A buffer grows with the message it holds (by doubling), so
/// its room is never more than twice what the message needs. When growing a
/// buffer fails (std::bad_alloc), the message is freed, its rest discarded
/// and NoMemory reported at its end: the stream stays in step.
class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t maxMessageSize);

    /// The framing of the bytes not decoded yet. Only between messages.
    void setFraming(Framing framing);
    Framing framing() const { return _framing; }

    void append(char const* data, std::size_t size);

    /// What reads bytes straight into the input: it puts at most size
    /// bytes at into and returns how many, or a negative number for none
    /// (errno says why).
    using ReadInto = std::function<long(char* into, std::size_t size)>;

    /// Appends what read puts in room for size bytes at the end of the
    /// input, with no buffer of the caller's between; returns what read
    /// returned, errno as read left it.
    long appendRead(std::size_t size, ReadInto const& read);

    /// The next event, or nothing when more input is needed. After a
    /// FramingError every call returns that error again.
    std::optional<FrameEvent> next();

    /// The bytes received and not decoded yet.
    std::string_view undecoded() const { return std::string_view(_in).substr(_pos); }

    /// The bytes the input buffer holds allocated.
    std::size_t bufferCapacity() const { return _in.capacity(); }

    /// The bytes the buffers hold allocated. Decoded bytes are dropped by
    /// next(), so a message handed out is no longer counted here, and a
    /// buffer with nothing left to decode is freed.
    std::size_t footprint() const;

    /// The most the buffers can hold allocated while more bytes are
    /// appended and decoded, counting the old buffer while a grown one is
    /// filled.
    std::size_t footprintAfter(std::size_t more) const;

    /// The largest message accepted from now on (the client's hello has a
    /// smaller limit than the messages after it). Only between messages.
    void setMaxMessageSize(std::size_t maxMessageSize) { _max = maxMessageSize; }
    std::size_t maxMessageSize() const { return _max; }

    /// True while the message being received is past the limit and
    /// discarded up to its end.
    bool overLimit() const { return _discarding; }

    /// Frees the message being received and discards the rest of it up to
    /// its end, which is then reported as NoMemory.
    void discardMessage();

    /// True when bytes of an unfinished message are held (white space between
    /// end-of-message framed messages does not count).
    bool hasPartialMessage() const;

    /// A message at least this long is handed out in the buffer it was
    /// received in, not copied.
    static constexpr std::size_t kKeptCapacity = 1024 * 1024;

    /// Largest chunk-size that RFC 6242 allows.
    static constexpr std::uint64_t kMaxChunkSize = 4294967295u;

private:
    std::optional<FrameEvent> nextEndOfMessage();
    std::optional<FrameEvent> nextChunked();
    std::optional<FrameEvent> fail(std::string reason);
    void compact();
    void startMessage();
    void dropMessage();

    enum class ChunkState { HeaderLineFeed, HeaderHash, HeaderFirst, Size, Data, EndLineFeed };

    // The steps of chunked framing, one byte or one run of data at a time;
    // an event (a message, or a failure) ends the decoding of this input.
    std::optional<FrameEvent> chunkStep(char c);
    std::optional<FrameEvent> expect(char c, char wanted, ChunkState next, char const* failure);
    std::optional<FrameEvent> chunkSizeStart(char c);
    std::optional<FrameEvent> chunkSizeNext(char c);
    void takeChunkData();
    std::optional<FrameEvent> endOfChunks(char c);

    std::size_t _max;
    Framing _framing = Framing::EndOfMessage;
    std::string _in;       // received bytes; [_pos, end) not decoded yet
    std::size_t _pos = 0;
    bool _discarding = false; // the current message passed the limit
    std::optional<std::string> _failure;
    bool _noMemory = false;   // the current message was dropped for want of memory

    // End-of-message framing: where the delimiter search resumes.
    std::size_t _scan = 0;

    // Chunked framing.
    ChunkState _state = ChunkState::HeaderLineFeed;
    std::uint64_t _chunkSize = 0;
    std::size_t _sizeDigits = 0;
    std::uint64_t _remaining = 0;
    std::uint64_t _messageSize = 0;
    std::size_t _chunks = 0;
    std::string _message;
};

/// A message and its framing as the pieces to write in order: the framing's
/// text of its own between views of the message, so that a reply is written
/// without a framed copy of it. The message must outlive the object.
class FramedMessage {
public:
    FramedMessage(Framing framing, std::string_view message);
    FramedMessage(FramedMessage const&) = delete;
    FramedMessage& operator=(FramedMessage const&) = delete;

    std::vector<std::string_view> const& pieces() const { return _pieces; }
    /// The bytes of all the pieces.
    std::size_t size() const { return _size; }

private:
    std::string _framing; ///< every header and trailer, one after another
    std::vector<std::string_view> _pieces;
    std::size_t _size = 0;
};

/// The message with its framing, ready to be written.
std::string frameMessage(Framing framing, std::string const& message);

} // namespace RefHost

#endif
