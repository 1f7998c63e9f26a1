// End-of-message and chunked framing (RFC 6242 section 4).
#include "protocol/Framing.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using RefHost::FrameDecoder;
using RefHost::FrameEvent;
using RefHost::Framing;

namespace {

// Turns an event into a string so that whole event sequences can be compared as vectors; "?" is
// reached only for a kind not listed here.
std::string describe(FrameEvent const& event)
{
    switch (event.kind) {
    case FrameEvent::Kind::Message:
        return "message:" + event.text;
    case FrameEvent::Kind::TooBig:
        return "too-big";
    case FrameEvent::Kind::FramingError:
        return "framing-error";
    case FrameEvent::Kind::NoMemory:
        return "no-memory";
    }
    return "?";
}

/// Feeds input in pieces of the given size and collects every event.
std::vector<std::string> decodeAll(Framing framing, std::string const& input, std::size_t piece,
                                   std::size_t max = 1024)
{
    // The framing is set every time because the tests pass chunked framing explicitly; the
    // default, as SwitchesFramingBetweenMessagesOfOneRead shows, is end-of-message.
    FrameDecoder decoder(max);
    decoder.setFraming(framing);
    std::vector<std::string> events;
    // The last piece is cut short by min: an input of 10 bytes with piece 3 is fed as 3, 3, 3 and
    // 1.
    for (std::size_t offset = 0; offset < input.size(); offset += piece) {
        decoder.append(input.data() + offset, std::min(piece, input.size() - offset));
        while (auto event = decoder.next()) {
            events.push_back(describe(*event));
            // The loop stops at the first framing error because the decoder keeps reporting it
            // (see FramingErrorIsFinal), so draining would otherwise never end.
            if (event->kind == FrameEvent::Kind::FramingError) {
                return events;
            }
        }
    }
    return events;
}

// max is the decoder's message limit, 1024 unless a case lowers it to test the limit.
struct FramingCase {
    char const* name;
    Framing framing;
    std::string input;
    std::vector<std::string> events;
    std::size_t max = 1024;
};

void PrintTo(FramingCase const& c, std::ostream* os)
{
    *os << c.name;
}

class FramingDecode : public ::testing::TestWithParam<FramingCase> {};

// Every case must decode the same whatever the read boundaries are.
TEST_P(FramingDecode, GivesTheSameEventsForEveryReadSize)
{
    FramingCase const& c = GetParam();
    // Read sizes 1, 2, 3, 5 and 7 split the delimiters and the chunk headers at many different
    // offsets, and the full input size gives everything in a single read.
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5),
                              std::size_t(7), c.input.size()}) {
        EXPECT_EQ(decodeAll(c.framing, c.input, piece, c.max), c.events) << "read size " << piece;
    }
}

// Forty bytes, so with a case limit of 40 a message built from it is exactly at the limit.
std::string const big(40, 'x');

// In ChunkedDataThatLooksLikeFraming the size 4 covers "\n##\n", so it is data and not an end
// marker; the chunked limit cases are 20+20=40 bytes (accepted) and 30+11=41 (too big); 4294967296
// is one above the largest 32-bit size, and eleven digits are refused whatever their value.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingDecode,
    ::testing::ValuesIn(std::vector<FramingCase>{
        {"EomOneMessage", Framing::EndOfMessage, "<a/>]]>]]>", {"message:<a/>"}},
        {"EomTwoMessagesInOneRead", Framing::EndOfMessage, "<a/>]]>]]><b/>]]>]]>",
         {"message:<a/>", "message:<b/>"}},
        {"EomNearDelimitersInsideTheMessage", Framing::EndOfMessage,
         "x]]>]]]>]>]]>]]>", {"message:x]]>]]]>]>"}},
        {"EomUnfinishedMessageGivesNothing", Framing::EndOfMessage, "<a/>]]>]]", {}},
        {"EomMessageOfExactlyTheLimit", Framing::EndOfMessage, big + "]]>]]>",
         {"message:" + big}, 40},
        {"EomOneByteOverTheLimitThenNextMessage", Framing::EndOfMessage,
         big + "y]]>]]><b/>]]>]]>", {"too-big", "message:<b/>"}, 40},
        {"EomFarOverTheLimit", Framing::EndOfMessage,
         std::string(5000, 'z') + "]]>]]><b/>]]>]]>", {"too-big", "message:<b/>"}, 40},
        {"ChunkedOneChunk", Framing::Chunked, "\n#4\n<a/>\n##\n", {"message:<a/>"}},
        {"ChunkedSeveralChunks", Framing::Chunked, "\n#2\n<a\n#2\n/>\n##\n",
         {"message:<a/>"}},
        {"ChunkedDataThatLooksLikeFraming", Framing::Chunked, "\n#4\n\n##\n\n##\n",
         {"message:\n##\n"}},
        {"ChunkedTwoMessages", Framing::Chunked, "\n#1\na\n##\n\n#1\nb\n##\n",
         {"message:a", "message:b"}},
        {"ChunkedMultiDigitSize", Framing::Chunked, "\n#12\nabcdefghijkl\n##\n",
         {"message:abcdefghijkl"}},
        {"ChunkedExactlyTheLimit", Framing::Chunked, "\n#20\n" + big.substr(0, 20) +
                                                         "\n#20\n" + big.substr(0, 20) + "\n##\n",
         {"message:" + big}, 40},
        {"ChunkedOverTheLimitAcrossChunksThenNextMessage", Framing::Chunked,
         "\n#30\n" + big.substr(0, 30) + "\n#11\n" + big.substr(0, 11) + "\n##\n\n#1\nb\n##\n",
         {"too-big", "message:b"}, 40},
        {"ChunkedNoLeadingLineFeed", Framing::Chunked, "#1\na\n##\n", {"framing-error"}},
        {"ChunkedNoHash", Framing::Chunked, "\n1\na\n##\n", {"framing-error"}},
        {"ChunkedSizeZero", Framing::Chunked, "\n#0\n\n##\n", {"framing-error"}},
        {"ChunkedSizeWithLeadingZero", Framing::Chunked, "\n#01\na\n##\n", {"framing-error"}},
        {"ChunkedSizeNotADigit", Framing::Chunked, "\n#1a\na\n##\n", {"framing-error"}},
        {"ChunkedSizeAboveTheMaximum", Framing::Chunked, "\n#4294967296\n", {"framing-error"}},
        {"ChunkedSizeOfElevenDigits", Framing::Chunked, "\n#10000000000\n", {"framing-error"}},
        {"ChunkedDataLongerThanItsSize", Framing::Chunked, "\n#1\nab\n##\n", {"framing-error"}},
        {"ChunkedEndMarkerWithoutLineFeed", Framing::Chunked, "\n#1\na\n##x", {"framing-error"}},
        {"ChunkedMessageWithoutChunks", Framing::Chunked, "\n##\n", {"framing-error"}},
    }),
    CaseName());

TEST(FramingDecoder, LargestChunkSizeIsAcceptedWithoutAllocatingIt)
{
    // The limit is 1024 bytes, far below the announced chunk.
    FrameDecoder decoder(1024);
    decoder.setFraming(Framing::Chunked);
    // The header announces 4294967295 bytes, the largest 32-bit value, followed by 3 bytes of
    // data: no event yet, just a partial message.
    std::string header = "\n#4294967295\nabc";
    decoder.append(header.data(), header.size());
    EXPECT_FALSE(decoder.next());
    EXPECT_TRUE(decoder.hasPartialMessage());
}

// Run once per framing through the Both instantiation below.
class FramingGrowth : public ::testing::TestWithParam<Framing> {};

// A big message is handed out in the buffer it came in, and the decoder
// does not keep a buffer of its size once the messages are small again,
// whether the big one was delivered or discarded as too big.
TEST(FramingDecoder, GivesBackTheBufferOfABigMessage)
{
    // Six times the kept capacity: with a limit of eight times it the message is delivered, with
    // twice it the message is discarded as too big.
    constexpr std::size_t kBig = 6 * FrameDecoder::kKeptCapacity;
    for (std::size_t max : {8 * FrameDecoder::kKeptCapacity, 2 * FrameDecoder::kKeptCapacity}) {
        SCOPED_TRACE(max);
        FrameDecoder decoder(max);
        std::string const bigMessage = "<rpc>" + std::string(kBig, 'x') + "</rpc>";
        std::string const input = bigMessage + "]]>]]><small/>]]>]]>";
        std::vector<std::string> events;
        std::size_t widest = 0;
        // A big buffer doubles as the message grows: a few copies, and its
        // room never more than twice what the message needs.
        std::size_t bigGrowths = 0;
        // Fed in 64 KiB reads, as a session reads.
        for (std::size_t offset = 0; offset < input.size(); offset += 65536) {
            std::size_t const before = decoder.bufferCapacity();
            decoder.append(input.data() + offset, std::min<std::size_t>(65536, input.size() - offset));
            // A growth is counted only when the capacity rises above both its previous value and
            // kKeptCapacity, so growth within the kept size is not counted.
            if (decoder.bufferCapacity() > std::max(before, FrameDecoder::kKeptCapacity)) {
                ++bigGrowths;
            }
            while (auto event = decoder.next()) {
                events.push_back(event->kind == FrameEvent::Kind::Message && event->text == bigMessage
                                     ? "big"
                                     : describe(*event));
            }
            widest = std::max(widest, decoder.bufferCapacity());
        }
        // Since kBig is 6 × kKeptCapacity, a max of 8 × delivers the message and a max of 2 ×
        // reports it as too big.
        std::string const first = max > kBig ? "big" : "too-big";
        EXPECT_EQ(events, (std::vector<std::string>{first, "message:<small/>"}));
        EXPECT_GE(widest, max > kBig ? kBig : max);
        EXPECT_LE(bigGrowths, 3u);
        // The upper bound is twice the larger of the message size or the limit, plus one read and
        // 16 bytes of slack.
        EXPECT_LE(widest, 2 * (std::min(kBig, max) + 65536 + 16));
        // Once the small message is out, the buffer is back within the kept capacity.
        EXPECT_LE(decoder.bufferCapacity(), FrameDecoder::kKeptCapacity);
    }
}

// Under a large limit a message takes room for what it holds, not for the
// limit: a 2 MiB message under a 1 GiB limit (which failed under an
// address-space limit when the whole limit was reserved at once).
TEST_P(FramingGrowth, RoomFollowsTheMessageNotTheLimit)
{
    // A 1 GiB limit against a message of about 2 MiB.
    constexpr std::size_t kLimit = 1024u * 1024 * 1024;
    FrameDecoder decoder(kLimit);
    decoder.setFraming(GetParam());
    std::string const message = "<rpc>" + std::string(2 * 1024 * 1024, 'x') + "</rpc>";
    std::string const input = RefHost::frameMessage(GetParam(), message);
    std::size_t widest = 0;
    std::size_t predicted = 0;
    std::vector<std::string> events;
    for (std::size_t offset = 0; offset < input.size(); offset += 65536) {
        std::size_t piece = std::min<std::size_t>(65536, input.size() - offset);
        // footprintAfter predicts, before the read, what the decoder will hold after taking piece
        // bytes; the check below requires the prediction to cover the actual footprint.
        std::size_t const before = decoder.footprintAfter(piece);
        decoder.append(input.data() + offset, piece);
        EXPECT_LE(decoder.footprint(), before) << "what the budget reserves covers the read";
        predicted = std::max(predicted, before);
        while (auto event = decoder.next()) {
            events.push_back(event->kind == FrameEvent::Kind::Message && event->text == message
                                 ? "whole"
                                 : describe(*event));
        }
        widest = std::max(widest, decoder.bufferCapacity());
    }
    EXPECT_EQ(events, std::vector<std::string>{"whole"});
    // The room is bounded by the message plus one read, not by the 1 GiB limit.
    EXPECT_LE(widest, 2 * (message.size() + 65536));
    EXPECT_LE(predicted, 3 * (message.size() + 65536));
}

// A message handed out takes its bytes out of the decoder: what the
// decoder and the message hold together is no more than the read held, the
// decoder keeps only what is left to decode, and once nothing is left it
// holds nothing, whatever size the messages had.
TEST_P(FramingGrowth, AMessageHandedOutIsNotHeldTwice)
{
    FrameDecoder decoder(1024 * 1024);
    decoder.setFraming(GetParam());
    // The first message fits inside the first 64 KiB read, while the second spans several reads.
    std::string const first = "<rpc>" + std::string(30 * 1024, 'a') + "</rpc>";
    std::string const second = "<rpc>" + std::string(300 * 1024, 'b') + "</rpc>";
    std::string const input =
        RefHost::frameMessage(GetParam(), first) + RefHost::frameMessage(GetParam(), second);
    std::size_t const read = 64 * 1024;
    decoder.append(input.data(), read);
    std::size_t const held = decoder.footprint();
    std::optional<FrameEvent> event = decoder.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text, first);
    // The text handed out and what is left in the decoder together stay within what the decoder
    // held before next().
    EXPECT_LE(decoder.footprint() + event->text.capacity(), held);
    EXPECT_LE(decoder.footprint(), read - first.size()) << "the rest of the read only";
    event.reset();
    // The remainder is fed in 64 KiB reads; the check at the top of each iteration ensures that no
    // message appears before the last read.
    for (std::size_t offset = read; offset < input.size(); offset += read) {
        EXPECT_FALSE(event);
        decoder.append(input.data() + offset, std::min(read, input.size() - offset));
        event = decoder.next();
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text, second);
    // After the second message the decoder holds nothing, whatever the sizes of the messages were.
    EXPECT_EQ(decoder.footprint(), 0u) << "nothing left to decode, nothing held";
    EXPECT_FALSE(decoder.hasPartialMessage());
}

INSTANTIATE_TEST_SUITE_P(Both, FramingGrowth,
                         ::testing::Values(Framing::EndOfMessage, Framing::Chunked),
                         [](::testing::TestParamInfo<Framing> const& param) {
                             return param.param == Framing::Chunked ? "Chunked" : "EndOfMessage";
                         });

// One case per framing and tail; the tail is appended right after the framed big message.
struct TailCase {
    char const* name;
    Framing framing;
    char const* after; ///< what follows the big message in its last read
};

void PrintTo(TailCase const& c, std::ostream* os) { *os << c.name; }

class FramingTail : public ::testing::TestWithParam<TailCase> {};

// Once a big message is handed out, the decoder holds room for the bytes
// that came after it in the same read and no more, whatever they are: a
// session that goes idle then is charged nothing for the message's room.
TEST_P(FramingTail, RoomAfterABigMessageIsThatOfTheBytesAfterIt)
{
    TailCase const& c = GetParam();
    FrameDecoder decoder(1024 * 1024);
    decoder.setFraming(c.framing);
    std::string const after = c.after;
    std::string const message = "<rpc>" + std::string(300 * 1024, 'x') + "</rpc>";
    std::string const input = RefHost::frameMessage(c.framing, message) + after;
    // At 64 KiB a read the 300 KiB message takes several reads.
    std::size_t const read = 64 * 1024; // what a session reads at a time
    std::optional<FrameEvent> event;
    std::size_t widest = 0;
    // Reading stops at the first event, so the tail is whatever arrived in the read that finished
    // the message.
    for (std::size_t offset = 0; offset < input.size() && !event; offset += read) {
        decoder.append(input.data() + offset, std::min(read, input.size() - offset));
        widest = std::max(widest, decoder.footprint());
        event = decoder.next();
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, FrameEvent::Kind::Message);
    EXPECT_EQ(event->text.size(), message.size());
    EXPECT_GE(widest, read) << "the reads took room";
    // The tail is kept undecoded, byte for byte.
    EXPECT_EQ(decoder.undecoded(), after);
    // At most twice the tail's size, which is zero when nothing followed.
    EXPECT_LE(decoder.footprint(), 2 * after.size()) << "room for the bytes after it only";
}

INSTANTIATE_TEST_SUITE_P(
    AfterABigMessage, FramingTail,
    ::testing::Values(
        TailCase{"EndOfMessageNothing", Framing::EndOfMessage, ""},
        TailCase{"EndOfMessageLineFeed", Framing::EndOfMessage, "\n"},
        TailCase{"EndOfMessageStartOfNext", Framing::EndOfMessage, "<rpc message"},
        TailCase{"EndOfMessageMuchOfNext", Framing::EndOfMessage,
                 "<rpc message-id=\"2\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
                 "<get-config><source><running/></source></get-config>"},
        TailCase{"ChunkedNothing", Framing::Chunked, ""},
        TailCase{"ChunkedLineFeed", Framing::Chunked, "\n"},
        TailCase{"ChunkedStartOfNext", Framing::Chunked, "\n#120\n<rpc mess"},
        TailCase{"ChunkedMuchOfNext", Framing::Chunked,
                 "\n#120\n<rpc message-id=\"2\" xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">"
                 "<get-config><source><running/></source></get-config>"}),
    CaseName());

// A message dropped for want of memory (an allocation failure, or the
// budget) is reported at its end; the stream stays in step.
TEST_P(FramingGrowth, DroppedMessageIsReportedAtItsEndAndTheNextOneFollows)
{
    // Half of the first message is fed, then dropped with discardMessage, as the session does when
    // memory runs out.
    FrameDecoder decoder(1024 * 1024);
    decoder.setFraming(GetParam());
    std::string const first = RefHost::frameMessage(GetParam(), "<a>" + std::string(300000, 'x'));
    std::string const rest = RefHost::frameMessage(GetParam(), std::string(200000, 'y') + "</a>") ;
    std::vector<std::string> events;
    decoder.append(first.data(), first.size() / 2);
    EXPECT_FALSE(decoder.next());
    decoder.discardMessage();
    EXPECT_LT(decoder.footprint(), 16u) << "the message so far is freed";
    std::string tail = first.substr(first.size() / 2);
    // The end marker of the first framing is cut off ("\n##\n", 4 bytes, for chunked; "]]>]]>", 6
    // bytes, otherwise) so that the second half and rest form one message whose end triggers the
    // single no-memory report.
    if (GetParam() == Framing::Chunked) {
        // The two halves as one message of two chunks.
        tail = tail.substr(0, tail.size() - 4) + rest;
    } else {
        tail = tail.substr(0, tail.size() - 6) + rest;
    }
    tail += RefHost::frameMessage(GetParam(), "<next/>");
    decoder.append(tail.data(), tail.size());
    while (auto event = decoder.next()) {
        events.push_back(describe(*event));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"no-memory", "message:<next/>"}));
}

// The client's hello has a smaller limit than the messages after it: the
// decoder tells at once when a message passes it.
TEST(FramingDecoder, TellsWhenTheMessageBeingReceivedPassesTheLimit)
{
    // With a limit of 64, 100 bytes without a delimiter give no event yet, but overLimit already
    // reports it; the limit is then raised to 1024 for the messages after the hello.
    FrameDecoder decoder(64);
    std::string const part(100, 'h');
    decoder.append(part.data(), part.size());
    EXPECT_FALSE(decoder.next());
    EXPECT_TRUE(decoder.overLimit());
    decoder.setMaxMessageSize(1024);
    EXPECT_EQ(decoder.maxMessageSize(), 1024u);
}

TEST(FramingDecoder, FramingErrorIsFinal)
{
    // "\n#x\n" has a non-digit size, which is a framing error.
    FrameDecoder decoder(1024);
    decoder.setFraming(Framing::Chunked);
    // A valid chunked message after the error still only yields a framing error.
    std::string input = "\n#x\n";
    decoder.append(input.data(), input.size());
    ASSERT_EQ(decoder.next()->kind, FrameEvent::Kind::FramingError);
    std::string valid = "\n#1\na\n##\n";
    decoder.append(valid.data(), valid.size());
    EXPECT_EQ(decoder.next()->kind, FrameEvent::Kind::FramingError);
}

// The client's hello and its first chunked rpc may arrive in one read.
TEST(FramingDecoder, SwitchesFramingBetweenMessagesOfOneRead)
{
    FrameDecoder decoder(1024);
    // The hello in end-of-message framing, then a chunked rpc in the same buffer: 5 bytes "<rpc/"
    // and 1 byte ">".
    std::string input = "<hello/>]]>]]>\n#5\n<rpc/\n#1\n>\n##\n";
    decoder.append(input.data(), input.size());
    auto hello = decoder.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(describe(*hello), "message:<hello/>");
    // The framing is switched between next() calls, and the decoder decodes the bytes it still
    // holds under the new framing.
    decoder.setFraming(Framing::Chunked);
    auto rpc = decoder.next();
    ASSERT_TRUE(rpc);
    EXPECT_EQ(describe(*rpc), "message:<rpc/>");
    EXPECT_FALSE(decoder.hasPartialMessage());
}

// partial is what hasPartialMessage should say once all events are drained.
struct PartialCase {
    char const* name;
    Framing framing;
    std::string input;
    bool partial;
};

void PrintTo(PartialCase const& c, std::ostream* os)
{
    *os << c.name;
}

class FramingPartial : public ::testing::TestWithParam<PartialCase> {};

TEST_P(FramingPartial, TellsWhetherAMessageIsUnfinished)
{
    PartialCase const& c = GetParam();
    FrameDecoder decoder(1024);
    decoder.setFraming(c.framing);
    decoder.append(c.input.data(), c.input.size());
    // Drain every event so that only the unfinished remainder is left.
    while (decoder.next()) {
    }
    EXPECT_EQ(decoder.hasPartialMessage(), c.partial);
}

// White space after the last end-of-message message does not count as unfinished; in chunked
// framing, stopping inside a chunk or between chunks does.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingPartial,
    ::testing::ValuesIn(std::vector<PartialCase>{
        {"EomWhiteSpaceAfterLastMessage", Framing::EndOfMessage, "<a/>]]>]]>\n  ", false},
        {"EomHalfAMessage", Framing::EndOfMessage, "<a/>]]>]]><b", true},
        {"ChunkedComplete", Framing::Chunked, "\n#1\na\n##\n", false},
        {"ChunkedInsideAChunk", Framing::Chunked, "\n#3\na", true},
        {"ChunkedBetweenChunks", Framing::Chunked, "\n#1\na", true},
    }),
    CaseName());

class FramingRoundTrip : public ::testing::TestWithParam<Framing> {};

TEST_P(FramingRoundTrip, DecodesWhatItFrames)
{
    // The 70000-byte message is below the decoder's 100000 limit.
    std::vector<std::string> messages = {"<a/>", std::string(70000, 'q'), "x\n##\n]]>y"};
    std::string stream;
    for (std::string const& message : messages) {
        stream += RefHost::frameMessage(GetParam(), message);
    }
    // End-of-message framing cannot carry a message that holds "]]>]]>" or
    // ends in "]]>"; the last message comes close to both.
    FrameDecoder decoder(100000);
    decoder.setFraming(GetParam());
    decoder.append(stream.data(), stream.size());
    for (std::string const& message : messages) {
        auto event = decoder.next();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, FrameEvent::Kind::Message);
        EXPECT_EQ(event->text, message);
    }
    // Nothing remains after the three messages.
    EXPECT_FALSE(decoder.next());
}

INSTANTIATE_TEST_SUITE_P(Both, FramingRoundTrip,
                         ::testing::Values(Framing::EndOfMessage, Framing::Chunked),
                         [](::testing::TestParamInfo<Framing> const& param) {
                             return param.param == Framing::Chunked ? "Chunked" : "EndOfMessage";
                         });

TEST(FramingEncode, ChunkedFramingOfRfc6242)
{
    // The chunk size is the decimal byte count: 5 for "<ok/>".
    EXPECT_EQ(RefHost::frameMessage(Framing::Chunked, "<ok/>"), "\n#5\n<ok/>\n##\n");
    EXPECT_EQ(RefHost::frameMessage(Framing::EndOfMessage, "<ok/>"), "<ok/>]]>]]>");
}

} // namespace
