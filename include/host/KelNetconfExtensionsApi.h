/* What the NETCONF agent and its extensions exchange: the per-request
 * context, the extension descriptor and the extension's interface record.
 * Plain C records, layout fixed by the agent. */
#ifndef KEL_NETCONF_EXTENSIONS_API_H
#define KEL_NETCONF_EXTENSIONS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The agent's context of one request, valid during one execute call. The
 * agent* members belong to the agent; extensions do not touch them. */
typedef struct KelNetconfApiContext_1 {
    int requesterId;
    void* agentSession;
    char const* requesterName;
    void* agentRequest;
    uint64_t securityHandle;
    /* Sends text as the body of the request's rpc-reply; at most once per
     * request. */
    int (*sendReply)(struct KelNetconfApiContext_1* context, char const* text);
} KelNetconfApiContext_1;

/* An extension's descriptor: the rpc operations it serves (null-terminated),
 * their namespace, and the capabilities it adds to the hello
 * (null-terminated). */
typedef struct KelNEMValue_1 {
    char const* const* operations;
    char const* namespaceUri;
    char const* const* capabilities;
} KelNEMValue_1;

/* Interface "KelNetconfExtensionsApi" version "1", provided by an extension. */
typedef struct KelNetconfExtensionsApi_1 {
    char const* componentName;
    char const* interfaceName;
    char const* interfaceVersion;
    int (*getKelNemValues)(KelNEMValue_1** values);
    /* Result 0: a reply was sent through the context; -1: nothing was sent. */
    int (*execute)(char const* request, KelNetconfApiContext_1* context);
} KelNetconfExtensionsApi_1;

#ifdef __cplusplus
}
#endif

#endif
