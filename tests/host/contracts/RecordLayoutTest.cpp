// The host records are shared with the middleware and the agent, which are
// built apart from us: every field must sit where their layout rule puts it
// on the architecture we are built for. The rule, not the compiler, gives the
// expected places: fields in the order of the contract, each pointer-wide
// field one word, 32-bit codes four bytes, the security handle eight bytes
// aligned to eight, every field at the next multiple of its alignment and the
// record padded to its largest alignment.
#include <host/KelNetconfAgentError.h>
#include <host/KelNetconfExtensionsApi.h>
#include <host/KelReturn.h>
#include <host/TavMgmtSpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The word of the architectures the node software is built for.
#if defined(__aarch64__) || defined(__x86_64__)
constexpr std::size_t kWord = 8;
#elif defined(__arm__)
constexpr std::size_t kWord = 4;
#else
#error "no layout rule for this architecture"
#endif
// The 64-bit integer alignment of those ABIs (x86-64 System V, AArch64 and
// the ARM EABI of armhf).
constexpr std::size_t kHandleAlignment = 8;

enum class Kind { Word, Code32, Handle64 };

std::size_t sizeOf(Kind kind)
{
    switch (kind) {
    case Kind::Word: return kWord;
    case Kind::Code32: return 4;
    case Kind::Handle64: return 8;
    }
    return 0;
}

std::size_t alignmentOf(Kind kind) { return kind == Kind::Handle64 ? kHandleAlignment : sizeOf(kind); }

std::size_t roundUp(std::size_t value, std::size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

struct Field {
    char const* name;
    Kind kind;
    std::size_t offset; // where the compiler put it
    std::size_t size;
};

struct Record {
    char const* name;
    std::size_t size; // what the compiler made of it
    std::vector<Field> fields;
};

void PrintTo(Record const& record, std::ostream* out) { *out << record.name; }

#define NCX_FIELD(R, f, kind) Field{#f, Kind::kind, offsetof(R, f), sizeof(static_cast<R*>(nullptr)->f)}

// Every record of the contracts, every field in the contract's order.
std::vector<Record> const& records()
{
    static std::vector<Record> const all = {
        {"TavMgmtSpiInterface_1", sizeof(TavMgmtSpiInterface_1),
         {NCX_FIELD(TavMgmtSpiInterface_1, componentName, Word),
          NCX_FIELD(TavMgmtSpiInterface_1, interfaceName, Word),
          NCX_FIELD(TavMgmtSpiInterface_1, interfaceVersion, Word)}},
        {"TavMgmtSpiComponent_2", sizeof(TavMgmtSpiComponent_2),
         {NCX_FIELD(TavMgmtSpiComponent_2, componentName, Word),
          NCX_FIELD(TavMgmtSpiComponent_2, interfaceName, Word),
          NCX_FIELD(TavMgmtSpiComponent_2, interfaceVersion, Word),
          NCX_FIELD(TavMgmtSpiComponent_2, interfaceArray, Word),
          NCX_FIELD(TavMgmtSpiComponent_2, dependencyArray, Word),
          NCX_FIELD(TavMgmtSpiComponent_2, start, Word),
          NCX_FIELD(TavMgmtSpiComponent_2, stop, Word),
          NCX_FIELD(TavMgmtSpiComponent_2, optionalDependencyArray, Word)}},
        {"TavPortal", sizeof(TavPortal),
         {NCX_FIELD(TavPortal, componentName, Word), NCX_FIELD(TavPortal, interfaceName, Word),
          NCX_FIELD(TavPortal, interfaceVersion, Word), NCX_FIELD(TavPortal, getInterface, Word),
          NCX_FIELD(TavPortal, reserved5, Word), NCX_FIELD(TavPortal, registerComponent, Word),
          NCX_FIELD(TavPortal, unregisterComponent, Word)}},
        {"TavPortalAccessor", sizeof(TavPortalAccessor), {NCX_FIELD(TavPortalAccessor, getPortal, Word)}},
        {"KelOamSpiSecurityManagement_1", sizeof(KelOamSpiSecurityManagement_1),
         {NCX_FIELD(KelOamSpiSecurityManagement_1, componentName, Word),
          NCX_FIELD(KelOamSpiSecurityManagement_1, interfaceName, Word),
          NCX_FIELD(KelOamSpiSecurityManagement_1, interfaceVersion, Word),
          NCX_FIELD(KelOamSpiSecurityManagement_1, isAuthorized, Word)}},
        {"TavOamSpiDataStore_1", sizeof(TavOamSpiDataStore_1),
         {NCX_FIELD(TavOamSpiDataStore_1, componentName, Word),
          NCX_FIELD(TavOamSpiDataStore_1, interfaceName, Word),
          NCX_FIELD(TavOamSpiDataStore_1, interfaceVersion, Word),
          NCX_FIELD(TavOamSpiDataStore_1, copyConfig, Word),
          NCX_FIELD(TavOamSpiDataStore_1, deleteConfig, Word)}},
        {"TavMwSpiTraceSubsystemHandle_2T", sizeof(TavMwSpiTraceSubsystemHandle_2T),
         {NCX_FIELD(TavMwSpiTraceSubsystemHandle_2T, subsystemId, Word),
          NCX_FIELD(TavMwSpiTraceSubsystemHandle_2T, context, Word)}},
        {"KelNetconfApiContext_1", sizeof(KelNetconfApiContext_1),
         {NCX_FIELD(KelNetconfApiContext_1, requesterId, Code32),
          NCX_FIELD(KelNetconfApiContext_1, agentSession, Word),
          NCX_FIELD(KelNetconfApiContext_1, requesterName, Word),
          NCX_FIELD(KelNetconfApiContext_1, agentRequest, Word),
          NCX_FIELD(KelNetconfApiContext_1, securityHandle, Handle64),
          NCX_FIELD(KelNetconfApiContext_1, sendReply, Word)}},
        {"KelNEMValue_1", sizeof(KelNEMValue_1),
         {NCX_FIELD(KelNEMValue_1, operations, Word), NCX_FIELD(KelNEMValue_1, namespaceUri, Word),
          NCX_FIELD(KelNEMValue_1, capabilities, Word)}},
        {"KelNetconfExtensionsApi_1", sizeof(KelNetconfExtensionsApi_1),
         {NCX_FIELD(KelNetconfExtensionsApi_1, componentName, Word),
          NCX_FIELD(KelNetconfExtensionsApi_1, interfaceName, Word),
          NCX_FIELD(KelNetconfExtensionsApi_1, interfaceVersion, Word),
          NCX_FIELD(KelNetconfExtensionsApi_1, getKelNemValues, Word),
          NCX_FIELD(KelNetconfExtensionsApi_1, execute, Word)}},
    };
    return all;
}

#undef NCX_FIELD

class HostRecordLayout : public ::testing::TestWithParam<Record> {};

TEST_P(HostRecordLayout, FieldsSitWhereTheContractPutsThem)
{
    Record const& record = GetParam();
    std::size_t offset = 0;
    std::size_t alignment = 1;
    for (Field const& field : record.fields) {
        offset = roundUp(offset, alignmentOf(field.kind));
        EXPECT_EQ(field.offset, offset) << record.name << "::" << field.name;
        EXPECT_EQ(field.size, sizeOf(field.kind)) << record.name << "::" << field.name;
        offset += sizeOf(field.kind);
        alignment = std::max(alignment, alignmentOf(field.kind));
    }
    EXPECT_EQ(record.size, roundUp(offset, alignment)) << record.name;
}

INSTANTIATE_TEST_SUITE_P(Contracts, HostRecordLayout, ::testing::ValuesIn(records()),
                         [](::testing::TestParamInfo<Record> const& row) { return std::string(row.param.name); });

// The records of function pointers: the first operation is the fourth word
// (after the three identity fields), whatever the word size.
TEST(HostContractTypes, FirstOperationOfAServiceIsItsFourthWord)
{
    EXPECT_EQ(offsetof(TavPortal, getInterface), 3 * kWord);
    EXPECT_EQ(offsetof(KelOamSpiSecurityManagement_1, isAuthorized), 3 * kWord);
    EXPECT_EQ(offsetof(TavOamSpiDataStore_1, copyConfig), 3 * kWord);
    EXPECT_EQ(offsetof(TavOamSpiDataStore_1, deleteConfig), 4 * kWord);
    EXPECT_EQ(offsetof(KelNetconfExtensionsApi_1, getKelNemValues), 3 * kWord);
}

// The word really is the target's: a 32-bit build has 4-byte pointers and
// function pointers, so the records above were checked at that size.
TEST(HostContractTypes, WordIsThePointerSizeOfTheTarget)
{
    EXPECT_EQ(sizeof(void*), kWord);
    EXPECT_EQ(sizeof(void (*)()), kWord);
    EXPECT_EQ(sizeof(std::uintptr_t), kWord);
}

// The security handle stays 64-bit on a 32-bit target, in the context and
// as the first argument of the authorization check.
TEST(HostContractTypes, SecurityHandleIs64BitEverywhere)
{
    using Check = decltype(KelOamSpiSecurityManagement_1::isAuthorized);
    EXPECT_TRUE((std::is_same_v<Check, KelReturnT (*)(std::uint64_t, char const*, std::int32_t, bool*)>));
    EXPECT_EQ(sizeof(KelNetconfApiContext_1::securityHandle), 8u);
    EXPECT_EQ(offsetof(KelNetconfApiContext_1, securityHandle) % kHandleAlignment, 0u);
}

// Codes and enumerations cross the boundary as 32-bit integers.
TEST(HostContractTypes, CodesAndEnumerationsAre32Bit)
{
    EXPECT_EQ(sizeof(KelReturnT), 4u);
    EXPECT_EQ(sizeof(TavStateChangeReason), 4u);
    EXPECT_EQ(sizeof(TavDataStoreT), 4u);
    EXPECT_EQ(sizeof(TavMwSpiTraceLevelT), 4u);
    EXPECT_EQ(sizeof(KelNetconfAgent::ErrorTag), 4u);
    EXPECT_EQ(sizeof(KelNetconfAgent::ErrorType), 4u);
    EXPECT_EQ(sizeof(KelNetconfAgent::ErrorSeverity), 4u);
    EXPECT_EQ(sizeof(KelNetconfApiContext_1::requesterId), 4u);
}

} // namespace
